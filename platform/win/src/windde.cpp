// DDEML inside one process: the broker that joins client and server
// instances, and the scriptable peer the tests talk to.
//
// A wild connect's answer is a data handle of pairs {u32 service, u32
// topic} (little-endian string handles) ended by a pair of zeros.
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "win.h"
#include "winddeml.h"

namespace win {
namespace {

struct Instance {
  DdeCallback callback = nullptr;
  bool clientOnly = false;
  uint16_t lastError = 0;
  std::vector<HSZ> services;
  std::map<HSZ, uint32_t> uses;  // string handles this instance holds
  bool blocked = false;          // its callback answered CBR_BLOCK
};

struct Str {
  std::string text;
  uint32_t refs = 0;
};

struct Data {
  uint32_t owner = 0;
  std::vector<uint8_t> bytes;
  uint16_t format = 0;
};

struct Link {
  HSZ item = 0;
  uint16_t format = 0;
};

struct Conv {
  uint32_t instance = 0;
  HCONV partner = 0;  // 0: the partner has gone (a client's side stays until it disconnects)
  bool client = false;
  HSZ serviceReq = 0;
  HSZ svcPartner = 0;
  HSZ topic = 0;
  CONVCONTEXT context;
  std::vector<Link> links;  // on the client's side: its advise links
};

struct Broker {
  std::map<uint32_t, Instance> instances;
  uint32_t nextInstance = 1;
  std::map<HSZ, Str> strings;
  std::map<std::string, HSZ> stringKeys;
  HSZ nextString = 0xC000;
  std::map<HDDEDATA, Data> data;
  HDDEDATA nextData = 0x100000;
  std::map<HCONV, Conv> convs;
  HCONV nextConv = 0x200000;
  std::map<HCONVLIST, std::vector<HCONV>> lists;
  HCONVLIST nextList = 0x300000;
  std::vector<std::pair<HSZ, HSZ>> lastWild;
  void (*waitTurn)() = nullptr;
  bool silentConnectFailures = false;
};

Broker& broker() {
  static Broker b;
  return b;
}

void peerTurn();
void peerAbandon();

std::string keyOf(const std::string& text) {
  std::string k = text;
  for (char& c : k) c = char(std::toupper(static_cast<unsigned char>(c)));
  return k;
}

Instance* findInstance(uint32_t id) {
  auto it = broker().instances.find(id);
  return it == broker().instances.end() ? nullptr : &it->second;
}

Conv* findConv(HCONV h) {
  auto it = broker().convs.find(h);
  return it == broker().convs.end() ? nullptr : &it->second;
}

void setError(uint32_t instance, uint16_t error) {
  if (Instance* in = findInstance(instance)) in->lastError = error;
}

// The broker's own references to a string handle (held by conversations).
void holdString(HSZ h) {
  auto it = broker().strings.find(h);
  if (it != broker().strings.end()) ++it->second.refs;
}
void releaseString(HSZ h) {
  Broker& b = broker();
  auto it = b.strings.find(h);
  if (it == b.strings.end()) return;
  if (--it->second.refs == 0) {
    b.stringKeys.erase(keyOf(it->second.text));
    b.strings.erase(it);
  }
}

HDDEDATA newData(uint32_t owner, const uint8_t* bytes, size_t count, uint16_t format) {
  Broker& b = broker();
  const HDDEDATA h = b.nextData++;
  Data d;
  d.owner = owner;
  if (count) d.bytes.assign(bytes, bytes + count);
  d.format = format;
  b.data[h] = std::move(d);
  return h;
}

// A copy of a data handle for another instance (0 when it is not one).
HDDEDATA copyData(HDDEDATA h, uint32_t owner) {
  auto it = broker().data.find(h);
  if (it == broker().data.end()) return 0;
  const std::vector<uint8_t> bytes = it->second.bytes;
  return newData(owner, bytes.data(), bytes.size(), it->second.format);
}

void dropConv(HCONV h) {
  Broker& b = broker();
  auto it = b.convs.find(h);
  if (it == b.convs.end()) return;
  Conv c = it->second;
  b.convs.erase(it);
  releaseString(c.serviceReq);
  releaseString(c.svcPartner);
  releaseString(c.topic);
  for (const Link& l : c.links) releaseString(l.item);
}

HDDEDATA call(uint32_t instance, uint16_t type, uint16_t format, HCONV conv, HSZ hsz1, HSZ hsz2, HDDEDATA data,
              uintptr_t data1, uintptr_t data2) {
  Instance* in = findInstance(instance);
  if (!in || !in->callback) return 0;
  return in->callback(type, format, conv, hsz1, hsz2, data, data1, data2);
}

// Makes the two sides of a conversation; the client's handle.
HCONV makeConv(uint32_t client, uint32_t server, HSZ serviceReq, HSZ serverService, HSZ topic,
               const CONVCONTEXT* context, HCONV* serverSide) {
  Broker& b = broker();
  const HCONV hc = b.nextConv++;
  const HCONV hs = b.nextConv++;
  Conv c;
  c.instance = client;
  c.partner = hs;
  c.client = true;
  c.serviceReq = serviceReq;
  c.svcPartner = serverService;
  c.topic = topic;
  if (context) c.context = *context;
  Conv s = c;
  s.instance = server;
  s.partner = hc;
  s.client = false;
  for (HSZ h : {serviceReq, serverService, topic}) {
    holdString(h);
    holdString(h);
  }
  b.convs[hc] = c;
  b.convs[hs] = s;
  *serverSide = hs;
  return hc;
}

bool serves(const Instance& in, HSZ service) {
  if (in.clientOnly || !in.callback || in.services.empty()) return false;
  if (!service) return true;
  for (HSZ s : in.services)
    if (DdeCmpStringHandles(s, service) == 0) return true;
  return false;
}

HSZ serviceOf(const Instance& in, HSZ requested) {
  if (requested)
    for (HSZ s : in.services)
      if (DdeCmpStringHandles(s, requested) == 0) return s;
  return in.services.empty() ? 0 : in.services.front();
}

std::vector<uint32_t> serverIds(HSZ service) {
  std::vector<uint32_t> ids;
  for (auto& [id, in] : broker().instances)
    if (serves(in, service)) ids.push_back(id);
  return ids;
}

void waitTurn() {
  if (broker().waitTurn) {
    broker().waitTurn();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  peerTurn();
}

uint16_t timeoutError(uint16_t type) {
  switch (type & ~uint16_t(XTYPF_NODATA | XTYPF_ACKREQ)) {
    case XTYP_EXECUTE: return DMLERR_EXECACKTIMEOUT;
    case XTYP_POKE: return DMLERR_POKEACKTIMEOUT;
    case XTYP_ADVSTART: return DMLERR_ADVACKTIMEOUT;
    case XTYP_ADVSTOP: return DMLERR_UNADVACKTIMEOUT;
    default: return DMLERR_DATAACKTIMEOUT;
  }
}

}  // namespace

// ---- instances ------------------------------------------------------------

uint16_t DdeInitialize(uint32_t* instance, DdeCallback callback, uint32_t commands, uint32_t) {
  if (!instance || !callback) return DMLERR_INVALIDPARAMETER;
  if (*instance && findInstance(*instance)) return DMLERR_DLL_USAGE;
  Broker& b = broker();
  Instance in;
  in.callback = callback;
  in.clientOnly = (commands & APPCMD_CLIENTONLY) != 0;
  const uint32_t id = b.nextInstance++;
  b.instances[id] = in;
  *instance = id;
  return DMLERR_NO_ERROR;
}

bool DdeUninitialize(uint32_t instance) {
  Broker& b = broker();
  if (!findInstance(instance)) return false;
  std::vector<HCONV> mine;
  for (auto& [h, c] : b.convs)
    if (c.instance == instance) mine.push_back(h);
  for (HCONV h : mine) {
    Conv* c = findConv(h);
    if (!c) continue;
    if (c->partner) {
      DdeDisconnect(h);
    } else {
      dropConv(h);
    }
  }
  for (auto it = b.lists.begin(); it != b.lists.end();) {
    bool ours = false;
    for (HCONV h : it->second) ours = ours || !findConv(h);
    it = ours ? b.lists.erase(it) : std::next(it);
  }
  for (auto it = b.data.begin(); it != b.data.end();) it = it->second.owner == instance ? b.data.erase(it) : std::next(it);
  Instance* in = findInstance(instance);
  if (!in) return true;
  const std::map<HSZ, uint32_t> uses = in->uses;
  const std::vector<HSZ> services = in->services;
  b.instances.erase(instance);
  for (auto& [h, n] : uses)
    for (uint32_t k = 0; k < n; ++k) releaseString(h);
  for (HSZ h : services) releaseString(h);
  return true;
}

uint16_t DdeGetLastError(uint32_t instance) {
  Instance* in = findInstance(instance);
  if (!in) return DMLERR_DLL_NOT_INITIALIZED;
  const uint16_t e = in->lastError;
  in->lastError = 0;
  return e;
}

HDDEDATA DdeNameService(uint32_t instance, HSZ service, HSZ, uint16_t command) {
  Instance* in = findInstance(instance);
  if (!in) return 0;
  if (in->clientOnly || !service || !broker().strings.count(service)) {
    in->lastError = DMLERR_INVALIDPARAMETER;
    return 0;
  }
  if (command & DNS_REGISTER) {
    for (HSZ s : in->services)
      if (DdeCmpStringHandles(s, service) == 0) return 1;
    holdString(service);
    in->services.push_back(service);
    return 1;
  }
  if (command & DNS_UNREGISTER) {
    for (size_t i = 0; i < in->services.size(); ++i) {
      if (DdeCmpStringHandles(in->services[i], service) == 0) {
        const HSZ h = in->services[i];
        in->services.erase(in->services.begin() + long(i));
        releaseString(h);
        return 1;
      }
    }
  }
  in->lastError = DMLERR_INVALIDPARAMETER;
  return 0;
}

bool DdeEnableCallback(uint32_t instance, HCONV, uint16_t command) {
  Instance* in = findInstance(instance);
  if (!in) return false;
  if (command == EC_ENABLEALL) in->blocked = false;
  return true;
}

// ---- string handles -----------------------------------------------------

HSZ DdeCreateStringHandle(uint32_t instance, const char* text, int) {
  Instance* in = findInstance(instance);
  if (!in) return 0;
  if (!text) {
    in->lastError = DMLERR_INVALIDPARAMETER;
    return 0;
  }
  Broker& b = broker();
  const std::string s(text);
  if (s.size() > 255) {
    in->lastError = DMLERR_INVALIDPARAMETER;
    return 0;
  }
  if (s.empty()) return 0;
  const std::string key = keyOf(s);
  HSZ h = 0;
  auto it = b.stringKeys.find(key);
  if (it != b.stringKeys.end()) {
    h = it->second;
  } else {
    h = b.nextString++;
    b.strings[h] = Str{s, 0};
    b.stringKeys[key] = h;
  }
  ++b.strings[h].refs;
  ++in->uses[h];
  return h;
}

bool DdeFreeStringHandle(uint32_t instance, HSZ hsz) {
  Instance* in = findInstance(instance);
  if (!in) return false;
  auto it = in->uses.find(hsz);
  if (it == in->uses.end() || it->second == 0) return false;
  if (--it->second == 0) in->uses.erase(it);
  releaseString(hsz);
  return true;
}

bool DdeKeepStringHandle(uint32_t instance, HSZ hsz) {
  Instance* in = findInstance(instance);
  if (!in || !broker().strings.count(hsz)) return false;
  ++in->uses[hsz];
  holdString(hsz);
  return true;
}

uint32_t DdeQueryString(uint32_t instance, HSZ hsz, char* buffer, uint32_t capacity, int) {
  if (buffer && capacity) buffer[0] = 0;
  if (!findInstance(instance)) return 0;
  auto it = broker().strings.find(hsz);
  if (it == broker().strings.end()) return 0;
  const std::string& s = it->second.text;
  if (!buffer) return uint32_t(s.size());
  if (!capacity) return 0;
  const size_t n = s.size() < capacity - 1 ? s.size() : capacity - 1;
  std::memcpy(buffer, s.data(), n);
  buffer[n] = 0;
  return uint32_t(n);
}

int DdeCmpStringHandles(HSZ a, HSZ b) {
  // Equal texts ignoring case share one handle.
  if (a == b) return 0;
  return a < b ? -1 : 1;
}

// ---- data handles --------------------------------------------------------

HDDEDATA DdeCreateDataHandle(uint32_t instance, const uint8_t* source, uint32_t bytes, uint32_t offset, HSZ,
                             uint16_t format, uint16_t) {
  if (!findInstance(instance)) return 0;
  std::vector<uint8_t> v(size_t(offset) + bytes, 0);
  if (source && bytes) std::memcpy(v.data() + offset, source, bytes);
  return newData(instance, v.data(), v.size(), format);
}

uint32_t DdeGetData(HDDEDATA data, uint8_t* buffer, uint32_t capacity, uint32_t offset) {
  auto it = broker().data.find(data);
  if (it == broker().data.end()) return 0;
  const std::vector<uint8_t>& b = it->second.bytes;
  if (offset > b.size()) return 0;
  const size_t left = b.size() - offset;
  if (!buffer) return uint32_t(left);
  const size_t n = left < capacity ? left : capacity;
  if (n) std::memcpy(buffer, b.data() + offset, n);
  return uint32_t(n);
}

uint8_t* DdeAccessData(HDDEDATA data, uint32_t* size) {
  auto it = broker().data.find(data);
  if (it == broker().data.end()) {
    if (size) *size = 0;
    return nullptr;
  }
  if (size) *size = uint32_t(it->second.bytes.size());
  static uint8_t empty = 0;
  return it->second.bytes.empty() ? &empty : it->second.bytes.data();
}

bool DdeUnaccessData(HDDEDATA data) { return broker().data.count(data) != 0; }

bool DdeFreeDataHandle(HDDEDATA data) { return broker().data.erase(data) != 0; }

// ---- conversations --------------------------------------------------------

HCONV DdeConnect(uint32_t instance, HSZ service, HSZ topic, const CONVCONTEXT* context) {
  if (!findInstance(instance)) return 0;
  CONVCONTEXT cc;
  const CONVCONTEXT* offered = context ? context : &cc;
  for (uint32_t id : serverIds(service)) {
    Instance* srv = findInstance(id);
    if (!srv) continue;
    const HSZ own = serviceOf(*srv, service);
    const HDDEDATA ok = call(id, XTYP_CONNECT, 0, 0, topic, own, 0, reinterpret_cast<uintptr_t>(context),
                             id == instance ? 1 : 0);
    if (!ok || !findInstance(instance) || !findInstance(id)) continue;
    HCONV serverSide = 0;
    const HCONV h = makeConv(instance, id, service, own, topic, offered, &serverSide);
    call(id, XTYP_CONNECT_CONFIRM, 0, serverSide, topic, own, 0, 0, id == instance ? 1 : 0);
    if (findConv(h)) return h;
  }
  if (!broker().silentConnectFailures) setError(instance, DMLERR_NO_CONV_ESTABLISHED);
  return 0;
}

bool DdeDisconnect(HCONV conv) {
  Conv* c = findConv(conv);
  if (!c) return false;
  const uint32_t instance = c->instance;
  const HCONV partner = c->partner;
  if (!partner) {
    dropConv(conv);
    setError(instance, DMLERR_NO_CONV_ESTABLISHED);
    return false;
  }
  dropConv(conv);
  if (Conv* p = findConv(partner)) {
    const uint32_t other = p->instance;
    p->partner = 0;
    call(other, XTYP_DISCONNECT, 0, partner, 0, 0, 0, 0, other == instance ? 1 : 0);
    // A server's side ends with the notice; a client's side waits for its own disconnect.
    if (Conv* q = findConv(partner); q && !q->client) dropConv(partner);
  }
  return true;
}

HCONVLIST DdeConnectList(uint32_t instance, HSZ service, HSZ topic, HCONVLIST, const CONVCONTEXT* context) {
  if (!findInstance(instance)) return 0;
  Broker& b = broker();
  b.lastWild.clear();
  CONVCONTEXT cc;
  const CONVCONTEXT* offered = context ? context : &cc;
  std::vector<HCONV> made;
  for (uint32_t id : serverIds(service)) {
    const HDDEDATA answer =
        call(id, XTYP_WILDCONNECT, 0, 0, topic, service, 0, reinterpret_cast<uintptr_t>(context), id == instance);
    if (!answer) continue;
    std::vector<uint8_t> bytes;
    if (auto it = b.data.find(answer); it != b.data.end()) bytes = it->second.bytes;
    DdeFreeDataHandle(answer);
    for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
      auto word = [&](size_t o) {
        return uint32_t(bytes[o]) | uint32_t(bytes[o + 1]) << 8 | uint32_t(bytes[o + 2]) << 16 |
               uint32_t(bytes[o + 3]) << 24;
      };
      const HSZ s = word(at), t = word(at + 4);
      b.lastWild.emplace_back(s, t);
      if (!s && !t) break;
      if (!b.strings.count(s) || !b.strings.count(t) || !findInstance(id)) continue;
      HCONV serverSide = 0;
      const HCONV h = makeConv(instance, id, service, s, t, offered, &serverSide);
      call(id, XTYP_CONNECT_CONFIRM, 0, serverSide, t, s, 0, 0, id == instance);
      if (findConv(h)) made.push_back(h);
    }
  }
  if (made.empty()) {
    setError(instance, DMLERR_NO_CONV_ESTABLISHED);
    return 0;
  }
  const HCONVLIST l = b.nextList++;
  b.lists[l] = made;
  return l;
}

HCONV DdeQueryNextServer(HCONVLIST list, HCONV previous) {
  auto it = broker().lists.find(list);
  if (it == broker().lists.end()) return 0;
  bool take = previous == 0;
  for (HCONV h : it->second) {
    if (take && findConv(h)) return h;
    if (h == previous) take = true;
  }
  return 0;
}

bool DdeDisconnectList(HCONVLIST list) {
  auto it = broker().lists.find(list);
  if (it == broker().lists.end()) return false;
  const std::vector<HCONV> convs = it->second;
  broker().lists.erase(it);
  for (HCONV h : convs)
    if (findConv(h)) DdeDisconnect(h);
  return true;
}

HDDEDATA DdeClientTransaction(const uint8_t* data, uint32_t bytes, HCONV conv, HSZ item, uint16_t format,
                              uint16_t type, uint32_t timeout, uint32_t* result) {
  if (result) *result = 0;
  Conv* c = findConv(conv);
  if (!c || !c->client) return 0;
  const uint32_t client = c->instance;
  if (!c->partner) {
    setError(client, DMLERR_NO_CONV_ESTABLISHED);
    return 0;
  }
  const HCONV serverSide = c->partner;
  const HSZ topic = c->topic;
  Conv* s = findConv(serverSide);
  if (!s) {
    setError(client, DMLERR_SERVER_DIED);
    return 0;
  }
  const uint32_t server = s->instance;
  const uint16_t base = type & ~uint16_t(XTYPF_NODATA | XTYPF_ACKREQ);
  if (base != XTYP_EXECUTE && base != XTYP_POKE && base != XTYP_REQUEST && base != XTYP_ADVSTART &&
      base != XTYP_ADVSTOP) {
    setError(client, DMLERR_INVALIDPARAMETER);
    return 0;
  }
  if ((base == XTYP_EXECUTE || base == XTYP_POKE) && !data) {
    setError(client, DMLERR_INVALIDPARAMETER);
    return 0;
  }
  // The data the server sees, a handle of the client's.
  HDDEDATA sent = 0;
  bool ownSent = false;
  if (data) {
    sent = newData(client, data, bytes, format);
    ownSent = true;
  }
  HDDEDATA answer = call(server, type, format, serverSide, topic, base == XTYP_EXECUTE ? 0 : item, sent, 0, 0);
  if (answer == CBR_BLOCK) {
    if (Instance* in = findInstance(server)) in->blocked = true;
    const uint32_t start = GetTickCount();
    while (answer == CBR_BLOCK) {
      if (uint32_t(GetTickCount() - start) >= timeout) break;
      waitTurn();
      Instance* in = findInstance(server);
      if (!in || !findConv(serverSide)) {
        answer = 0;
        break;
      }
      if (!in->blocked) {
        answer = call(server, type, format, serverSide, topic, base == XTYP_EXECUTE ? 0 : item, sent, 0, 0);
        if (answer == CBR_BLOCK) {
          if (Instance* again = findInstance(server)) again->blocked = true;
        }
      }
    }
    if (answer == CBR_BLOCK) {
      // A late answer to a transaction given up is never delivered.
      if (Instance* in = findInstance(server)) in->blocked = false;
      peerAbandon();
      if (ownSent) DdeFreeDataHandle(sent);
      setError(client, timeoutError(type));
      return 0;
    }
  }
  if (ownSent) DdeFreeDataHandle(sent);
  if (!findConv(conv)) {
    setError(client, DMLERR_SERVER_DIED);
    return 0;
  }
  switch (base) {
    case XTYP_REQUEST: {
      if (!answer) {
        setError(client, DMLERR_NOTPROCESSED);
        return 0;
      }
      const HDDEDATA copy = copyData(answer, client);
      DdeFreeDataHandle(answer);
      if (!copy) setError(client, DMLERR_NOTPROCESSED);
      return copy;
    }
    case XTYP_EXECUTE:
    case XTYP_POKE:
      if (result) *result = answer & 0xFFFF;
      if (answer & DDE_FACK) return 1;
      setError(client, (answer & DDE_FBUSY) ? DMLERR_BUSY : DMLERR_NOTPROCESSED);
      return 0;
    case XTYP_ADVSTART: {
      if (!answer) {
        setError(client, DMLERR_NOTPROCESSED);
        return 0;
      }
      Conv* cc = findConv(conv);
      bool have = false;
      for (const Link& l : cc->links) have = have || (l.item == item && l.format == format);
      if (!have) {
        holdString(item);
        cc->links.push_back(Link{item, format});
      }
      return 1;
    }
    default: {  // XTYP_ADVSTOP: the server is told; there is nothing to refuse
      Conv* cc = findConv(conv);
      for (size_t i = 0; i < cc->links.size(); ++i) {
        if (cc->links[i].item == item && cc->links[i].format == format) {
          cc->links.erase(cc->links.begin() + long(i));
          releaseString(item);
          break;
        }
      }
      return 1;
    }
  }
}

bool DdePostAdvise(uint32_t instance, HSZ topic, HSZ item) {
  Broker& b = broker();
  if (!findInstance(instance)) return false;
  // Every client side linked to the item, over a conversation of this server on this topic.
  std::vector<std::pair<HCONV, uint16_t>> targets;
  for (auto& [h, c] : b.convs) {
    if (c.instance != instance || c.client || !c.partner || DdeCmpStringHandles(c.topic, topic) != 0) continue;
    Conv* p = findConv(c.partner);
    if (!p) continue;
    for (const Link& l : p->links)
      if (DdeCmpStringHandles(l.item, item) == 0) targets.emplace_back(h, l.format);
  }
  uint32_t left = uint32_t(targets.size());
  for (auto& [serverSide, format] : targets) {
    --left;
    Conv* s = findConv(serverSide);
    if (!s || !s->partner) continue;
    const HCONV clientSide = s->partner;
    const HDDEDATA answer = call(instance, XTYP_ADVREQ, format, serverSide, topic, item, 0, left, 0);
    if (!answer || answer == CBR_BLOCK) continue;
    Conv* c = findConv(clientSide);
    const HDDEDATA copy = c ? copyData(answer, c->instance) : 0;
    DdeFreeDataHandle(answer);
    if (!copy) continue;
    call(c->instance, XTYP_ADVDATA, format, clientSide, topic, item, copy, 0, 0);
    DdeFreeDataHandle(copy);
  }
  return true;
}

uint32_t DdeQueryConvInfo(HCONV conv, uint32_t, CONVINFO* info) {
  Conv* c = findConv(conv);
  if (!c || !info) return 0;
  CONVINFO r;
  r.hConvPartner = c->partner;
  r.hszSvcPartner = c->client ? c->svcPartner : 0;
  r.hszServiceReq = c->serviceReq;
  r.hszTopic = c->topic;
  r.client = c->client;
  r.ConvCtxt = c->context;
  *info = r;
  return r.cb;
}

// ---- the scriptable peer -------------------------------------------------

namespace {

struct Peer {
  bool running = false;
  uint32_t instance = 0;
  test::DdePeerScript script;
  HSZ service = 0;
  HSZ topic = 0;
  std::vector<HCONV> convs;
  std::vector<std::string> executes;
  std::vector<std::pair<std::string, std::string>> pokes;
  std::vector<std::string> links;
  bool waiting = false;  // a blocked transaction's answer is due at `due`
  uint32_t due = 0;
  bool release = false;  // the due answer may now be given
};

Peer& peer() {
  static Peer p;
  return p;
}

std::string peerString(HSZ h) {
  char buf[256];
  DdeQueryString(peer().instance, h, buf, sizeof buf, CP_WINANSI);
  return buf;
}

std::string* peerItem(const std::string& name) {
  for (auto& [k, v] : peer().script.items)
    if (keyOf(k) == keyOf(name)) return &v;
  return nullptr;
}

void peerTurn() {
  Peer& p = peer();
  if (p.running && p.waiting && int32_t(GetTickCount() - p.due) >= 0) {
    p.waiting = false;
    p.release = true;
    DdeEnableCallback(p.instance, 0, EC_ENABLEALL);
  }
}

void peerAbandon() {
  peer().waiting = false;
  peer().release = false;
}

std::string dataText(HDDEDATA data) {
  uint32_t size = 0;
  const uint8_t* bytes = DdeAccessData(data, &size);
  std::string s;
  for (uint32_t i = 0; bytes && i < size && bytes[i]; ++i) s.push_back(char(bytes[i]));
  return s;
}

HDDEDATA peerCallback(uint16_t type, uint16_t format, HCONV conv, HSZ hsz1, HSZ hsz2, HDDEDATA data, uintptr_t,
                      uintptr_t) {
  Peer& p = peer();
  switch (type) {
    case XTYP_CONNECT:
      return !p.script.refuseConnect && DdeCmpStringHandles(hsz1, p.topic) == 0 ? 1 : 0;
    case XTYP_CONNECT_CONFIRM: p.convs.push_back(conv); return 0;
    case XTYP_DISCONNECT:
      for (size_t i = 0; i < p.convs.size(); ++i)
        if (p.convs[i] == conv) p.convs.erase(p.convs.begin() + long(i));
      return 0;
    case XTYP_WILDCONNECT: return 0;
    default: break;
  }
  if (p.script.lateMs && type != XTYP_ADVREQ) {
    if (!p.release) {
      if (!p.waiting) {
        p.waiting = true;
        p.due = GetTickCount() + p.script.lateMs;
      }
      return CBR_BLOCK;
    }
    p.release = false;
  }
  const std::string item = hsz2 ? peerString(hsz2) : std::string();
  switch (type) {
    case XTYP_REQUEST:
    case XTYP_ADVREQ: {
      const std::string* v = peerItem(item);
      if (!v || format != CF_TEXT) return 0;
      return DdeCreateDataHandle(p.instance, reinterpret_cast<const uint8_t*>(v->c_str()), uint32_t(v->size() + 1), 0,
                                 hsz2, CF_TEXT, 0);
    }
    case XTYP_POKE: {
      const std::string text = dataText(data);
      p.pokes.emplace_back(item, text);
      if (std::string* v = peerItem(item)) {
        *v = text;
      } else {
        p.script.items.emplace_back(item, text);
      }
      return DDE_FACK;
    }
    case XTYP_EXECUTE: p.executes.push_back(dataText(data)); return DDE_FACK;
    case XTYP_ADVSTART:
      if (!peerItem(item)) return 0;
      p.links.push_back(item);
      return 1;
    case XTYP_ADVSTOP:
      for (size_t i = 0; i < p.links.size(); ++i) {
        if (keyOf(p.links[i]) == keyOf(item)) {
          p.links.erase(p.links.begin() + long(i));
          break;
        }
      }
      return 0;
    default: return 0;
  }
}

}  // namespace

namespace test {

size_t DdeLiveStrings() { return broker().strings.size(); }
size_t DdeLiveData() { return broker().data.size(); }
size_t DdeLiveConversations() { return broker().convs.size(); }
size_t DdeLiveInstances() { return broker().instances.size(); }
void SetDdeWaitTurn(void (*turn)()) { broker().waitTurn = turn; }
void DdeSilentConnectFailures(bool on) { broker().silentConnectFailures = on; }
std::vector<std::pair<HSZ, HSZ>> DdeLastWildPairs() { return broker().lastWild; }

bool DdePeerStart(const DdePeerScript& script) {
  DdePeerStop();
  Peer& p = peer();
  p = Peer{};
  p.script = script;
  if (DdeInitialize(&p.instance, peerCallback, 0, 0) != DMLERR_NO_ERROR) return false;
  p.service = DdeCreateStringHandle(p.instance, script.service.c_str(), CP_WINANSI);
  p.topic = DdeCreateStringHandle(p.instance, script.topic.c_str(), CP_WINANSI);
  if (!p.service || !p.topic || !DdeNameService(p.instance, p.service, 0, DNS_REGISTER)) {
    DdeUninitialize(p.instance);
    p = Peer{};
    return false;
  }
  p.running = true;
  return true;
}

void DdePeerStop() {
  Peer& p = peer();
  if (!p.running) return;
  p.running = false;
  DdeUninitialize(p.instance);
  p = Peer{};
}

void DdePeerSetItem(const std::string& item, const std::string& data) {
  Peer& p = peer();
  if (!p.running) return;
  if (std::string* v = peerItem(item)) {
    *v = data;
  } else {
    p.script.items.emplace_back(item, data);
  }
  const HSZ h = DdeCreateStringHandle(p.instance, item.c_str(), CP_WINANSI);
  DdePostAdvise(p.instance, p.topic, h);
  DdeFreeStringHandle(p.instance, h);
}

std::vector<std::string> DdePeerExecutes() { return peer().executes; }
std::vector<std::pair<std::string, std::string>> DdePeerPokes() { return peer().pokes; }
std::vector<std::string> DdePeerLinks() { return peer().links; }
uint32_t DdePeerInstance() { return peer().instance; }

void DdePeerHangUp() {
  const std::vector<HCONV> convs = peer().convs;
  peer().convs.clear();
  for (HCONV h : convs) DdeDisconnect(h);
}

}  // namespace test

}  // namespace win
