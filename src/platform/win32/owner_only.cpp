// Windows: security descriptors for the current user alone; see owner_only.h.
#include "platform/win32/owner_only.h"

#include <aclapi.h>

namespace {

// The current user's SID, looked up once; null when it cannot be.
PSID UserSid() {
  // The SID that `User.Sid` points to is written into this same buffer, behind the TOKEN_USER,
  // hence the extra bytes. The buffer is static because callers keep using the returned pointer.
  static union {
    TOKEN_USER user;
    BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  } token_user;
  static PSID sid = NULL;
  if (sid != NULL) return sid;
  HANDLE token = NULL;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return NULL;
  DWORD length = 0;
  const BOOL got =
      GetTokenInformation(token, TokenUser, &token_user, sizeof token_user, &length);
  // Saved before CloseHandle, which may change the last error.
  const DWORD error = GetLastError();
  CloseHandle(token);
  if (!got) {
    SetLastError(error);
    return NULL;
  }
  // Set only on success, so a failed lookup is tried again at the next call.
  sid = token_user.user.User.Sid;
  return sid;
}

}  // namespace

bool OwnerOnlyAttributes(SECURITY_ATTRIBUTES* attributes) {
  static SECURITY_DESCRIPTOR descriptor;
  // Static like the descriptor, which holds only pointers to this list and to the SID.
  static union {
    ACL acl;
    BYTE bytes[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
  } access;
  static bool made = false;
  if (!made) {
    PSID sid = UserSid();
    if (sid == NULL) return false;
    if (!InitializeAcl(&access.acl, sizeof access, ACL_REVISION) ||
        !AddAccessAllowedAce(&access.acl, ACL_REVISION, GENERIC_ALL, sid) ||
        !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&descriptor, sid, FALSE) ||
        // Protected: nothing inherited from the namespace adds to it.
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, &access.acl, FALSE)) {
      return false;
    }
    // Reached only when each step succeeded; after a failure the next call builds everything again
    // from an empty list.
    made = true;
  }
  attributes->nLength = sizeof *attributes;
  attributes->lpSecurityDescriptor = &descriptor;
  attributes->bInheritHandle = FALSE;
  return true;
}

bool IsOwnerOnly(HANDLE object) {
  PSID sid = UserSid();
  if (sid == NULL) return false;
  PSID owner = NULL;
  PACL access = NULL;
  PSECURITY_DESCRIPTOR descriptor = NULL;
  // The error comes back as the result, so it is passed on through SetLastError. `owner` and
  // `access` point into `descriptor`, which must stay allocated until the loop is done.
  const DWORD looked =
      GetSecurityInfo(object, SE_KERNEL_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, NULL,
                      &access, NULL, &descriptor);
  if (looked != ERROR_SUCCESS) {
    SetLastError(looked);
    return false;
  }
  // No access list at all grants everyone everything.
  bool only = owner != NULL && EqualSid(owner, sid) && access != NULL;
  // Stops at the first entry that fails: with deny X, allow user, allow Y, the first is skipped,
  // the second keeps `only` true and the third ends it. An empty list grants nobody anything and
  // passes.
  for (DWORD i = 0; only && i < access->AceCount; ++i) {
    void* entry = NULL;
    if (!GetAce(access, i, &entry)) {
      only = false;
      break;
    }
    const ACE_HEADER* header = static_cast<const ACE_HEADER*>(entry);
    // A deny entry only takes rights away, whoever it names.
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    // Other entry types may grant access too and can be laid out differently, so they count as
    // open to others.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      only = false;
      break;
    }
    const ACCESS_ALLOWED_ACE* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    // The SID is stored inside the entry, beginning at `SidStart`. The access mask is not looked
    // at.
    only = EqualSid(const_cast<DWORD*>(&allowed->SidStart), sid) != 0;
  }
  LocalFree(descriptor);
  if (!only) SetLastError(ERROR_ACCESS_DENIED);
  return only;
}
