/*
 * Checks how a client's password is judged against one stored encrypted in the registry. Each test
 * writes the registry value first and then constructs the authenticator, since that is when the
 * password is read; later registry changes affect only objects constructed afterwards. Answers are
 * compared together with the captured log, which must report an unusable stored password and must
 * not reveal a usable one.
 */
#include "ServerAuthentication.h"

#include "DDClientInfo.h"
#include "support/TestSupport.h"
#include "tamrin/Registry.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using TXLNK::CDDClientInfo;
using TXLNK::CServerAuthentication;
using TXLNK::IAuthentication;

constexpr const char *kKey = "SOFTWARE\\Test\\Authentication";
constexpr const char *kFailed = "Read password from registry failed";

class ServerAuthenticationTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        // Also removed before the test, so a value left behind by a run that ended before TearDown
        // cannot influence this one.
        REG::Remove(kKey, m_strValue.c_str());
    }
    void TearDown() override
    {
        REG::Remove(kKey, m_strValue.c_str());
    }
    const char *Value() const
    {
        return m_strValue.c_str();
    }
    // Includes the running test's name, for example Password_PasswordIsReadOnceAndCopied, so the
    // tests of this fixture do not touch each other's value under the shared key.
    std::string m_strValue =
        std::string("Password_") + testing::UnitTest::GetInstance()->current_test_info()->name();
};

IAuthentication::enumAuthResult Ask(const IAuthentication &auth, const char *password)
{
    return auth.AllowAccess(
        CDDClientInfo("client", "{00000000-0000-0000-0000-000000000001}", password));
}

TEST_F(ServerAuthenticationTest, AnswersByTheClientsToken)
{
    REG::SetCrypt(kKey, Value(), "s3cret");
    // Begins before the authenticator is constructed, so reading the password is covered by the
    // log checks as well as comparing it.
    TestSupport::CLogCapture capture;
    const CServerAuthentication auth(kKey, Value());
    // The near misses differ from the stored password in the case of one letter or by one missing
    // character, so a case-insensitive or prefix comparison would be caught.
    const struct
    {
        const char *name;
        const char *password;
        IAuthentication::enumAuthResult result;
    } cases[] = {
        {"right password", "s3cret", IAuthentication::eAccessAllowed},
        {"wrong password", "s3creT", IAuthentication::eAccessDenied},
        {"prefix of the password", "s3cre", IAuthentication::eAccessDenied},
        {"empty password", "", IAuthentication::eAccessDenied},
    };
    for (const auto &row : cases)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Ask(auth, row.password), row.result);
    }
    // A client whose filter carried no token at all.
    EXPECT_EQ(auth.AllowAccess(CDDClientInfo()), IAuthentication::eAccessDenied);
    EXPECT_EQ(capture.CountContaining("s3cret"), 0u);
    EXPECT_EQ(capture.Count(kFailed), 0u);
}

TEST_F(ServerAuthenticationTest, UnreadablePasswordRefusesEveryClientWithALogLine)
{
    // Each object is built directly after the registry state it stands for. By the time the loop
    // asks them, the registry holds only the last value, so their answers come from what they
    // found at construction.
    const CServerAuthentication missing(kKey, Value());
    REG::Set(kKey, Value(), "not encrypted");
    const CServerAuthentication plain(kKey, Value());
    REG::SetCrypt(kKey, Value(), "");
    const CServerAuthentication empty(kKey, Value());
    REG::SetCrypt(kKey, Value(), std::string(256, 'x')); // no room for the terminator
    const CServerAuthentication tooLong(kKey, Value());

    for (const CServerAuthentication *auth : {&missing, &plain, &empty, &tooLong})
    {
        // A fresh capture for each object: two questions must give exactly two lines, so the
        // failure is logged on every refusal and not just once.
        TestSupport::CLogCapture capture;
        EXPECT_EQ(Ask(*auth, ""), IAuthentication::ePasswordUnavailable);
        EXPECT_EQ(Ask(*auth, "x"), IAuthentication::ePasswordUnavailable);
        ASSERT_EQ(capture.Count(kFailed), 2u);
        for (const SLogRecord &record : capture.Records())
        {
            EXPECT_EQ(record.level, 4);
            EXPECT_EQ(record.function, "TXLNK::CServerAuthentication::AllowAccess");
        }
    }
}

TEST_F(ServerAuthenticationTest, PasswordIsReadOnceAndCopied)
{
    REG::SetCrypt(kKey, Value(), "before");
    const CServerAuthentication original(kKey, Value());
    REG::SetCrypt(kKey, Value(), "after");
    const CServerAuthentication copy(original);
    // Reads "after" from the registry and proves it with an allowed request, so the later switch
    // to "before" can only come from the assignment.
    CServerAuthentication assigned(kKey, Value());
    EXPECT_EQ(Ask(assigned, "after"), IAuthentication::eAccessAllowed);
    assigned = original;

    // The cast gives the three pointers one type; a braced list mixing const and non-const
    // pointers would not deduce.
    for (const CServerAuthentication *auth :
         {&original, &copy, static_cast<const CServerAuthentication *>(&assigned)})
    {
        EXPECT_EQ(Ask(*auth, "before"), IAuthentication::eAccessAllowed);
        EXPECT_EQ(Ask(*auth, "after"), IAuthentication::eAccessDenied);
    }
    // A newly built object accepts "after", which confirms that the registry had changed while the
    // older objects kept their password.
    EXPECT_EQ(Ask(CServerAuthentication(kKey, Value()), "after"), IAuthentication::eAccessAllowed);
}

TEST_F(ServerAuthenticationTest, PasswordOf255BytesIsUsedWhole)
{
    // The longest password accepted: 255 bytes work here, while 256 are treated as unavailable in
    // the test above.
    const std::string password(255, 'p');
    REG::SetCrypt(kKey, Value(), password);
    EXPECT_EQ(CServerAuthentication::GetPasswordFromRegistry(kKey, Value()), password);
    const CServerAuthentication auth(kKey, Value());
    EXPECT_EQ(Ask(auth, password.c_str()), IAuthentication::eAccessAllowed);
    // One character short must be denied, which shows that the comparison reaches the last byte.
    EXPECT_EQ(Ask(auth, password.substr(0, 254).c_str()), IAuthentication::eAccessDenied);
}
} // namespace
