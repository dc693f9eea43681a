// Windows: whose a process or an object is; see ownership.h.
#include "platform/win32/ownership.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>

namespace {

struct UserSid {
  bool known;
  BYTE sid[SECURITY_MAX_SID_SIZE];
};

// The user SID of `process`'s token.
UserSid TokenUserOf(HANDLE process) {
  UserSid user = {false, {0}};
  HANDLE token = NULL;
  if (OpenProcessToken(process, TOKEN_QUERY, &token) == 0) return user;
  union {
    TOKEN_USER token_user;
    BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  } buffer;
  DWORD length = 0;
  if (GetTokenInformation(token, TokenUser, &buffer, sizeof buffer, &length) != 0) {
    user.known = CopySid(sizeof user.sid, user.sid, buffer.token_user.User.Sid) != 0;
  }
  CloseHandle(token);
  return user;
}

// Read once: a process's user does not change.
const UserSid& ThisUser() {
  static const UserSid user = TokenUserOf(GetCurrentProcess());
  return user;
}

bool IsThisUser(PSID sid) {
  const UserSid& user = ThisUser();
  return user.known && sid != NULL && EqualSid(sid, const_cast<BYTE*>(user.sid)) != 0;
}

}  // namespace

bool ProcessOfThisUser(DWORD process_id) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
  if (process == NULL) return false;
  UserSid theirs = TokenUserOf(process);
  CloseHandle(process);
  return theirs.known && IsThisUser(theirs.sid);
}

bool OwnedByThisUser(HANDLE object) {
  PSID owner = NULL;
  PSECURITY_DESCRIPTOR security = NULL;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, NULL, NULL,
                      NULL, &security) != ERROR_SUCCESS) {
    return false;
  }
  const bool ours = IsThisUser(owner);
  LocalFree(security);
  return ours;
}

PSECURITY_DESCRIPTOR NewOwnerOnlySecurity() {
  const UserSid& user = ThisUser();
  char* sid = NULL;
  if (!user.known || ConvertSidToStringSidA(const_cast<BYTE*>(user.sid), &sid) == 0) return NULL;
  // Owner: the user; a protected DACL (nothing inherited): all access for
  // the user and for the system (SY), none for anybody else.
  char text[256];
  std::snprintf(text, sizeof text, "O:%sD:P(A;;GA;;;%s)(A;;GA;;;SY)", sid, sid);
  LocalFree(sid);
  PSECURITY_DESCRIPTOR security = NULL;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorA(text, SDDL_REVISION_1, &security,
                                                           NULL) == 0) {
    return NULL;
  }
  return security;
}
