/*
 * Checks how the text of a TLS key becomes a mode, and how ini sections picked by name prefix
 * become alias entries with their login settings, all from text in memory.
 */
#include "mail/mail_config.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/ini.h"

namespace fsrv {
namespace {

TEST(MailConfig, TlsKeyNamesTheProtection) {
  // Case and surrounding blanks do not matter; an empty or unknown word such as "ssl" gives
  // tlAuto, not an error.
  const std::pair<const char*, TMailTls> tls[] = {
      {"starttls", tlStartTls}, {"IMPLICIT", tlImplicit}, {" none ", tlNone}, {"", tlAuto}, {"ssl", tlAuto}};
  for (const auto& [text, mode] : tls) EXPECT_EQ(ParseMailTls(text), mode) << text;
}

// Mail out and mail in find their sections and read the shared keys alike.
TEST(MailConfig, AliasSectionsInFileOrderWithTheirLogin) {
  const auto ini = platform::TIniFile::FromText(
      "[MailAlias:office]\r\nUserName=robot\r\nTLS=starttls\r\n"
      "[BoxAlias:in]\r\nPassword=pw\r\nTLS=none\r\nTLSVerify=0\r\n"
      "[mailalias:lower]\r\n"  // the prefix is case-sensitive
      "[Other]\r\nUserName=x\r\n"
      "[MailBox:old]\r\n"
      "[MailAlias:]\r\n");
  const auto out = ReadAliasSections(ini, {"MailAlias:"});
  // Must stop the test here, as the entries are indexed below.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Section, "MailAlias:office");
  EXPECT_EQ(out[0].Alias, "office");
  EXPECT_EQ(out[0].Login.UserName, "robot");
  EXPECT_EQ(out[0].Login.Tls, tlStartTls);
  // The section has no TLSVerify key, so checking is on by default.
  EXPECT_TRUE(out[0].Login.TlsVerify);
  // A user name without a password already counts as credentials.
  EXPECT_TRUE(HasCredentials(out[0].Login));
  // A bare prefix still makes an entry, with an empty alias.
  EXPECT_EQ(out[1].Alias, "");

  const auto in = ReadAliasSections(ini, {"BoxAlias:", "MailBox:"});
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].Alias, "in");
  EXPECT_EQ(in[0].Login.Password, "pw");
  EXPECT_EQ(in[0].Login.Tls, tlNone);
  EXPECT_FALSE(in[0].Login.TlsVerify);
  EXPECT_EQ(in[1].Alias, "old");
  EXPECT_FALSE(HasCredentials(in[1].Login));
}

}  // namespace
}  // namespace fsrv
