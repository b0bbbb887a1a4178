// libFuzzer entry: the bytes a DDE client hands the ZUVERO server's Mail
// topic, as an item name (NUL-terminated, as DDEML's string handles are)
// and as an execute command (a data block of any length), then the item's
// argument through the bracket and parenthesis readers.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "log.h"
#include "rulddeint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    logSetEnabled(false);
    return true;
  }();
  (void)quiet;
  // An item string is at most 255 characters.
  std::string item(reinterpret_cast<const char*>(data), size < 255 ? size : 255);
  item = item.c_str();
  int16_t index = 0;
  char argument[256];
  if (ddeMailParseItem(item.c_str(), &index, argument) == 0) {
    std::string inner;
    ddeMailBracketArg(argument, &inner);
    ddeMailParenArg(argument, &inner);
  }
  std::vector<uint8_t> command(data, data + size);  // exactly the bytes: ASan watches the end
  std::vector<char> commandArgument(4096);
  if (ddeMailParseCommand(command.data(), command.size(), &index, commandArgument.data()) == 0) {
    std::string inner;
    ddeMailParenArg(commandArgument.data(), &inner);
  }
  return 0;
}
