// The network store's table for the store dispatch (store kind 3), filled
// family by family.
#include "msjmp.h"
#include "pelkoint.h"
#include "pmsint.h"

namespace {

// Folder operations and the store's start and end.
void pmsFillFolderOps(StoreOps* o) {
  o->Init = pmsInit;
  o->Term = pmsTerm;
  o->GetChangeStamp = pmsGetChangeStamp;
  o->GetMessageIdList = pmsGetMessageIdList;
  o->GetFolderInfo = pmsGetFolderInfo;
  o->ListFolders = pmsListFolders;
  o->Reserved1 = pmsReserved1;
  o->CreateFolder = pmsCreateFolder;
  o->DeleteFolder = pmsDeleteFolder;
  o->EmptyFolder = pmsEmptyFolder;
  o->RenameFolder = pmsRenameFolder;
  o->GetFolderName = pmsGetFolderName;
  o->GetFolderType = pmsGetFolderType;
  o->OpenFolder = pmsOpenFolder;
  o->CloseFolder = pmsCloseFolder;
  o->FindFolderByName = pmsFindFolderByName;
  o->Reserved2 = pmsReserved2;
  o->Reserved3 = pmsReserved3;
}

// Folder views and summaries.
void pmsFillViewOps(StoreOps* o) {
  o->GetSummaryById = pmsGetSummaryById;
  o->GetSummaryByIndex = pmsGetSummaryByIndex;
  o->GetMessageIndex = pmsGetMessageIndex;
  o->GetLastMessage = pmsGetLastMessage;
  o->ReorderMessage = pmsReorderMessage;
}

// Message ids and orders.
void pmsFillIdOps(StoreOps* o) {
  o->OpenOrder = pmsOpenOrder;
  o->CloseOrder = pmsCloseOrder;
  o->CompareMsgIds = pmsCompareMsgIds;
  o->MsgIdToText = pmsMsgIdToText;
  o->TextToMsgId = pmsTextToMsgId;
  o->OpenSearchOrder = pmsOpenSearchOrder;
}

// Thin adapters: the store dispatch's arguments to the message routines.
StatusCode opIsSummaryAttribute(uint16_t attr, FolderRef folder, bool* out) {
  return pmsIsSummaryAttribute(attr, folder, out);
}
StatusCode opValidateMessage(FolderHandle folder, MsgId id) { return pmsValidateMessage(folder, id); }
StatusCode opNewMessageId(FolderRef folder, MsgId* out, uint16_t importFlag) {
  return pmsNewMessageId(folder, out, importFlag);
}
StatusCode opReadMessageHeader(MsgHandle msg) { return pmsReadMessageHeader(msg); }
StatusCode opReadMessage(MsgHandle msg) { return pmsReadMessage(msg); }
StatusCode opWriteMessage(MsgHandle msg) { return pmsWriteMessage(msg); }
StatusCode opInitMessage(MsgHandle msg) { return pmsInitMessage(msg); }
StatusCode opFreeMessage(MsgHandle msg) { return pmsFreeMessage(msg); }

// Message read and write, and answers from summaries.
void pmsFillMessageOps(StoreOps* o) {
  o->IsSummaryAttribute = opIsSummaryAttribute;
  o->ValidateMessage = opValidateMessage;
  o->NewMessageId = opNewMessageId;
  o->FillFromSummary = pmsFillFromSummary;
  o->ReadMessageHeader = opReadMessageHeader;
  o->ReadMessage = opReadMessage;
  o->WriteMessage = opWriteMessage;
  o->InitMessage = opInitMessage;
  o->FreeMessage = opFreeMessage;
}

// Move, delete and copy.
void pmsFillMoveOps(StoreOps* o) {
  o->MoveMessage = pmsMoveMessage;
  o->MoveMessageById = pmsMoveMessageById;
  o->CopyMessage = pmsCopyMessage;
  o->DeleteMessage = pmsDeleteMessage;
}

// Attachments, packing and side objects.
void pmsFillAttachmentOps(StoreOps* o) {
  o->GetAttachmentTime = pmsGetAttachmentTime;
  o->SaveAttachmentByName = pmsSaveAttachmentByName;
  o->SaveAttachment = pmsSaveAttachment;
  o->GetAttachmentSize = pmsGetAttachmentSize;
  o->AttachmentExists = pmsAttachmentExists;
  o->HasAttachments = pmsHasAttachments;
  o->ReadAttachment = pmsReadAttachment;
  o->WriteAttachment = pmsWriteAttachment;
  o->DiscardMessageFiles = pmsDiscardMessageFiles;
  o->CopyAttachments = pmsCopyAttachments;
  o->StoreNewAttachments = pmsStoreNewAttachments;
  o->ListAttachments = pmsListAttachments;
  o->OpenAttachment = pmsOpenAttachment;
  o->SetAttachmentInfo = pmsSetAttachmentInfo;
  o->RemoveAttachment = pmsRemoveAttachment;
  o->AddAttachment = pmsAddAttachment;
  o->CloseAttachment = pmsCloseAttachment;
  o->CreateObject = pmsCreateObject;
  o->OpenObject = pmsOpenObject;
  o->GetObjectSize = pmsGetObjectSize;
  o->ReadObject = pmsReadObject;
  o->WriteObject = pmsWriteObject;
  o->CloseObject = pmsCloseObject;
  o->DeleteObject = pmsDeleteObject;
  o->ObjectExists = pmsObjectExists;
  o->CopyObject = pmsCopyObject;
}

// Encryption, access rights and search criteria.
void pmsFillOtherOps(StoreOps* o) {
  o->EncryptMessage = pmsEncryptMessage;
  o->DecryptMessage = pmsDecryptMessage;
  o->GetAccessRights = pmsGetAccessRights;
  o->SetAccessRights = pmsSetAccessRights;
  o->NewSearchCriterion = pmsNewSearchCriterion;
  o->CombineSearchCriteria = pmsCombineSearchCriteria;
  o->FreeSearchCriteria = pmsFreeSearchCriteria;
}

StoreOps makeOps() {
  StoreOps o{};
  o.GetStoreInfo = pmsGetStoreInfo;
  pmsFillFolderOps(&o);
  pmsFillViewOps(&o);
  pmsFillIdOps(&o);
  pmsFillMessageOps(&o);
  pmsFillMoveOps(&o);
  pmsFillAttachmentOps(&o);
  pmsFillOtherOps(&o);
  return o;
}

}  // namespace

namespace pelkoint {
const StoreOps* networkStoreOps() {
  static const StoreOps ops = makeOps();
  return &ops;
}
}  // namespace pelkoint

StatusCode pmsGetStoreInfo(StoreInfo* out) {
  *out = StoreInfo{};
  out->kind = kStoreNetwork;
  out->word1 = 255;
  out->word2 = 2;
  out->word3 = 2;
  out->attachmentsPerMessage = 9;
  out->flag = 1;
  out->word4 = 1000;
  return 0;
}
