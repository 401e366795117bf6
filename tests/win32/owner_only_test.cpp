// What an owner-only file carries on Windows: a protected DACL granting the
// user who made it, and nobody the folder grants. Wine keeps no DACL of its
// own for a file: it maps it onto the Unix mode and reads it back with an
// entry for SYSTEM and without the protected mark, so those two are asked of
// Windows alone.

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace {

bool underWine() {
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::vector<BYTE> processUser() {
    HANDLE token = nullptr;
    std::vector<BYTE> user(256);
    DWORD size = 0;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    const BOOL got = ::GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size);
    ::CloseHandle(token);
    return got ? user : std::vector<BYTE>();
}

struct Grants {
    bool read = false;
    bool isProtected = false;
    ACCESS_MASK user = 0;        // what the allowed entries give the process's user
    int others = 0;              // allowed entries for anyone but that user and SYSTEM
    int system = 0;
};

Grants grantsOf(const std::wstring& path) {
    Grants out;
    const std::vector<BYTE> user = processUser();
    if (user.empty()) return out;
    PSID userSid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
    BYTE system[SECURITY_MAX_SID_SIZE];
    DWORD systemSize = sizeof(system);
    if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize)) return out;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                nullptr, &sd) != ERROR_SUCCESS)
        return out;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    out.read = dacl != nullptr && ::GetSecurityDescriptorControl(sd, &control, &revision);
    out.isProtected = (control & SE_DACL_PROTECTED) != 0;
    for (DWORD i = 0; out.read && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = &allowed->SidStart;
        if (::EqualSid(sid, userSid))
            out.user |= allowed->Mask;
        else if (::EqualSid(sid, system))
            ++out.system;
        else
            ++out.others;
    }
    ::LocalFree(sd);
    return out;
}

TEST(OwnerOnlyFileWin32, DaclGrantsTheCreatingUserAlone) {
    TempDir dir;
    const std::wstring path = dir.file(L"secret.key");
    platform::FileOpen how{platform::FileAccess::Write, platform::kShareNone, platform::FileCreate::CreateNew};
    how.ownerOnly = true;
    ASSERT_TRUE(platform::openFile(path, how).isOpen()) << platform::lastError();

    const Grants grants = grantsOf(path);
    ASSERT_TRUE(grants.read);
    EXPECT_EQ(grants.user, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
    EXPECT_EQ(grants.others, 0);
    if (!underWine()) {
        EXPECT_TRUE(grants.isProtected);
        EXPECT_EQ(grants.system, 0);
    }

    // An ordinary file beside it gets what the folder grants others too.
    const std::wstring plain = dir.file(L"plain.txt");
    ASSERT_TRUE(platform::openFile(plain, {platform::FileAccess::Write, platform::kShareNone,
                                           platform::FileCreate::CreateNew})
                    .isOpen());
    const Grants plainGrants = grantsOf(plain);
    ASSERT_TRUE(plainGrants.read);
    EXPECT_GT(plainGrants.others, 0);
}

}  // namespace
