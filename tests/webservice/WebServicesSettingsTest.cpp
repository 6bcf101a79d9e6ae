/*
 * Tests for the web-service settings lookups and the broker's text helpers. Each settings test
 * builds a TestBundle, whose constructor and destructor both call WebServicesSettings::TEST_reset,
 * so each test reads only the file it wrote. The shipped-file test skips the bundle, injects a
 * dictionary through TEST_setSettingsDictionary, and resets at its end. The template, message, URL
 * and key-path tests are tables of cases, with SCOPED_TRACE naming the case that fails.
 */
#include <gtest/gtest.h>

#include "webservice/PlistKeyPath.h"
#include "webservice/WebServiceBroker.h"
#include "webservice/WebServiceTestSupport.h"
#include "webservice/WebServicesSettings.h"

namespace qs {
namespace {

// Puts one entry in each section the tests look up (WebServices, WebRequests, Templates, URLS),
// plus an integer under URLS so that linkForKey can be checked against a value that is not a
// string.
PlistValue sampleSettings() {
  PlistValue settings;
  settings["WebServices"]["Authenticate"]["URL"] = PlistValue("http://127.0.0.1:8470/soap/account");
  settings["WebRequests"]["GetServerPartInfo"]["httpMethod"] = PlistValue("GET");
  settings["Templates"]["LogEvent"]["body"] = PlistValue("<e><<EVENTTYPE>></e>");
  settings["URLS"]["ReachabilityHost"] = PlistValue("127.0.0.1");
  settings["URLS"]["RebrandingLogo"] = PlistValue("http://h/%@/logo.png");
  settings["URLS"]["NotAString"] = PlistValue(int64_t{3});
  return settings;
}

TEST(WebServicesSettingsTest, LooksUpEachSectionOfTheFile) {
  PlistValue settings = sampleSettings();
  test::TestBundle bundle(&settings);

  ASSERT_TRUE(WebServicesSettings::settingsDictionary());
  auto method = WebServicesSettings::webMethodInfo("Authenticate");
  ASSERT_TRUE(method);
  EXPECT_EQ(method->get("URL")->stringValue(), "http://127.0.0.1:8470/soap/account");
  EXPECT_FALSE(WebServicesSettings::webMethodInfo("authenticate"));  // names are case-sensitive
  EXPECT_FALSE(WebServicesSettings::webMethodInfo("LogEvent"));      // sections are kept apart
  ASSERT_TRUE(WebServicesSettings::webRequestInfo("GetServerPartInfo"));
  ASSERT_TRUE(WebServicesSettings::templateInfo("LogEvent"));
  EXPECT_EQ(WebServicesSettings::templateInfo("LogEvent")->get("body")->stringValue(), "<e><<EVENTTYPE>></e>");
  EXPECT_EQ(WebServicesSettings::reachabilityHost(), "127.0.0.1");
  // linkForKey returns the stored text as it is, so the %@ placeholder is still there for the
  // caller to fill.
  EXPECT_EQ(WebServicesSettings::linkForKey(std::string("RebrandingLogo")), "http://h/%@/logo.png");
  EXPECT_FALSE(WebServicesSettings::linkForKey(std::string("Missing")));
  // A key that is present but holds an integer gives the same empty result as a missing key.
  EXPECT_FALSE(WebServicesSettings::linkForKey(std::string("NotAString")));
}

// With no settings file, every lookup returns an empty result instead of failing.
TEST(WebServicesSettingsTest, MissingFileGivesNothing) {
  test::TestBundle bundle(nullptr);
  EXPECT_FALSE(WebServicesSettings::settingsDictionary());
  EXPECT_FALSE(WebServicesSettings::webMethodInfo("Authenticate"));
  EXPECT_FALSE(WebServicesSettings::reachabilityHost());
}

TEST(WebServicesSettingsTest, MalformedFileGivesNothing) {
  test::TestBundle bundle(nullptr);
  // The bundle is made without settings, and then a cut-off plist is written in their place. This
  // works only because the settings are not read until the first lookup after TEST_reset.
  test::writeFile(bundle.path() / "Resources" / "WebServicesSettings.plist", "<plist><dict><key>URLS</key>");
  EXPECT_FALSE(WebServicesSettings::settingsDictionary());
  EXPECT_FALSE(WebServicesSettings::templateInfo("LogEvent"));
}

TEST(WebServicesSettingsTest, LinkForMissingKeyDoesNotReadTheFile) {
  PlistValue settings = sampleSettings();
  test::TestBundle bundle(&settings);
  // A nullopt key returns at once, and TEST_isLoaded shows that the settings file was never opened
  // to answer it.
  EXPECT_FALSE(WebServicesSettings::linkForKey(std::nullopt));
  EXPECT_FALSE(WebServicesSettings::TEST_isLoaded());
}

TEST(WebServicesSettingsTest, ShippedSettingsCarryEveryCatalogueEntry) {
  // The deployment file in bundle/Resources must hold what the client calls.
  auto shipped =
      PlistValue::readFile(std::filesystem::path(QS_SOURCE_DIR) / "bundle/Resources/WebServicesSettings.plist");
  ASSERT_TRUE(shipped && shipped->isDictionary());
  // The shipped dictionary is set directly, so no bundle file is involved. The TEST_reset call at
  // the end clears it so that later tests load from their own bundles.
  WebServicesSettings::TEST_setSettingsDictionary(std::make_shared<const PlistValue>(*shipped));
  for (const char* name :
       {"Authenticate", "GetAccountInfo", "EncryptString", "GetPhyPath", "getenckey",
        "PreparePackagedFilesForProtection", "protect2", "sendEmail", "GetAccountSystems", "GetAccountFilesAndFolders",
        "GetFileVersions", "SearchFilesEx", "getMetaDataAboutFilesToRecover", "DeleteFilesInBulk", "GetSettings"}) {
    SCOPED_TRACE(name);
    auto info = WebServicesSettings::webMethodInfo(name);
    ASSERT_TRUE(info);
    ASSERT_TRUE(info->get("URL") && info->get("namespace") && info->get("soapParams"));
    ASSERT_TRUE(info->get("soapParams")->isArray());
    for (const PlistValue& param : *info->get("soapParams")->asArray()) {
      EXPECT_FALSE(param.get("name")->stringValue().empty());
      // rfind with position 0 checks that the string starts with "<<": each parameter template
      // must begin with a placeholder.
      EXPECT_EQ(param.get("template")->stringValue().rfind("<<", 0), 0u);
    }
  }
  for (const char* name : {"BeginDeleteFolders", "CheckDeleteFolders", "BeginCancelDeleteFolders", "LogEvent"}) {
    SCOPED_TRACE(name);
    auto info = WebServicesSettings::templateInfo(name);
    ASSERT_TRUE(info && info->get("URL") && info->get("body"));
  }
  for (const char* name : {"GetServerPartInfo", "UploadFilePart"}) {
    SCOPED_TRACE(name);
    auto info = WebServicesSettings::webRequestInfo(name);
    ASSERT_TRUE(info);
    auto names = info->get("responseHeaderNames");
    ASSERT_TRUE(names && names->isArray());
    // Each catalogued web request must name exactly four response headers.
    EXPECT_EQ(names->asArray()->size(), 4u);
  }
  EXPECT_TRUE(WebServicesSettings::reachabilityHost());
  for (const char* key : {"RebrandingLogo", "DefaultRebrandingLogo", "RebrandingPrefs", "DefaultRebrandingPrefs"})
    EXPECT_TRUE(WebServicesSettings::linkForKey(std::string(key))) << key;
  WebServicesSettings::TEST_reset();
}

TEST(TemplateExpansionTest, ReplacesPlaceholdersAsPlainText) {
  struct Case {
    const char* name;
    std::string templ;
    PlistValue::Dictionary subs;
    bool escape;
    std::string expected;
  };
  // These cases pin the rules. Every occurrence of a placeholder is replaced, and integers are
  // written in decimal, sign included. With escape on, only &, < and > are escaped, while quotes
  // stay as they are. Placeholders with no entry, and keys whose case differs, are left as they
  // are. Escaping is applied once to the value, so "&amp;" becomes "&amp;amp;".
  const Case cases[] = {
      {"every occurrence", "<<USERNAME>>/<<USERNAME>>", {{"<<USERNAME>>", PlistValue("al")}}, false, "al/al"},
      {"escaped value", "v=<<V>>", {{"<<V>>", PlistValue("a<b&c>d\"'")}}, true, "v=a&lt;b&amp;c&gt;d\"'"},
      {"unescaped value", "v=<<V>>", {{"<<V>>", PlistValue("a<b")}}, false, "v=a<b"},
      {"number value", "n=<<N>>", {{"<<N>>", PlistValue(int64_t{42})}}, true, "n=42"},
      {"negative number", "n=<<N>>", {{"<<N>>", PlistValue(int64_t{-7})}}, true, "n=-7"},
      {"empty substitutions", "x <<A>> y", {}, true, "x <<A>> y"},
      {"missing placeholder stays", "<<A>>,<<B>>", {{"<<A>>", PlistValue("1")}}, true, "1,<<B>>"},
      {"case-sensitive keys", "<<a>>", {{"<<A>>", PlistValue("1")}}, false, "<<a>>"},
      {"empty value", "[<<A>>]", {{"<<A>>", PlistValue("")}}, true, "[]"},
      {"escaping happens once", "<<A>>", {{"<<A>>", PlistValue("&amp;")}}, true, "&amp;amp;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WebServiceBroker::expandTemplate(c.templ, c.subs, c.escape), c.expected);
  }
}

TEST(TemplateExpansionTest, ExpandsArraysInOrder) {
  PlistValue::Dictionary subs{{"<<U>>", PlistValue("u&")}};
  // The empty middle template stays empty and keeps its place. A nullopt input gives nullopt, not
  // an empty vector.
  auto out = WebServiceBroker::expandTemplates(std::vector<std::string>{"<a><<U>></a>", "", "<<U>><<U>>"}, subs, true);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (std::vector<std::string>{"<a>u&amp;</a>", "", "u&amp;u&amp;"}));
  EXPECT_FALSE(WebServiceBroker::expandTemplates(std::nullopt, subs, true));
}

TEST(MessageFromCodeTest, CutsCodesIntoSentences) {
  // A word break comes before each capital after the first character, and the capitals that follow
  // are lowercased, so "AccountNotFound" becomes "Account not found". Digits start no new word
  // ("Code42Failed" becomes "Code42 failed"). A lowercase first letter is capitalised ("failed"
  // becomes "Failed"). Non-ASCII capitals such as É count as capitals.
  const std::pair<std::string, std::string> cases[] = {
      {"InvalidAuthenticationTokenFault", "Invalid authentication token fault"},
      {"AccountNotFound", "Account not found"},
      {"failed", "Failed"},
      {"ABC", "A b c"},
      {"", ""},
      {"lowerThenUpper", "Lower then upper"},
      {"Success", "Success"},
      {"Code42Failed", "Code42 failed"},
      {"\xC3\x89tatInconnu", "\xC3\x89tat inconnu"},  // "ÉtatInconnu": capitals of any script
      {"Gr\xC3\xB6\xC3\x9F"
       "eFehler",
       "Gr\xC3\xB6\xC3\x9F"
       "e fehler"},
  };
  for (const auto& [code, sentence] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(WebServiceBroker::messageFromCode(code), sentence);
  }
}

TEST(UrlFormatTest, FillsArgumentsInOrderAndEscapes) {
  struct Case {
    std::string format;
    std::vector<std::string> args;
    std::string expected;
  };
  // Each %@ takes the next argument, percent-encoded as UTF-8: a space becomes %20, é becomes
  // %C3%A9 and % becomes %25. A %@ with no argument left becomes empty. A literal %% in the format
  // comes out as %25.
  const Case cases[] = {
      {"http://%@/soap/server", {"127.0.0.1:8470"}, "http://127.0.0.1:8470/soap/server"},
      {"http://h/soap", {}, "http://h/soap"},
      {"http://%@/%@", {"a", "b c"}, "http://a/b%20c"},
      {"http://h/%@", {}, "http://h/"},
      {"http://h/x?q=%@&r=1", {"\xC3\xA9%"}, "http://h/x?q=%C3%A9%25&r=1"},
      {"http://h/100%%", {}, "http://h/100%25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(WebServiceBroker::urlFromFormat(c.format, c.args), c.expected);
  }
}

TEST(PlistKeyPathTest, WalksDictionariesAndMapsOverArrays) {
  PlistValue one;
  one["systems"]["SystemInfo"]["SystemName"] = PlistValue("laptop");
  PlistValue many;
  PlistValue a, b, c;
  a["SystemName"] = PlistValue("a");
  b["SystemName"] = PlistValue("b");
  c["Other"] = PlistValue("c");
  // SystemInfo holds an array of three dictionaries, so the path is applied to each one. c has no
  // SystemName and is dropped, which leaves a two-element result.
  many["systems"]["SystemInfo"] = PlistValue(PlistValue::Array{a, b, c});
  many["systems"]["Count"] = PlistValue("2");

  EXPECT_EQ(PlistKeyPath::valueForKeyPath(one, "systems.SystemInfo.SystemName"), PlistValue("laptop"));
  EXPECT_EQ(PlistKeyPath::valueForKeyPath(many, "systems.SystemInfo.SystemName"),
            PlistValue(PlistValue::Array{PlistValue("a"), PlistValue("b")}));
  EXPECT_EQ(PlistKeyPath::valueForKeyPath(many, "systems.Count"), PlistValue("2"));
  EXPECT_FALSE(PlistKeyPath::valueForKeyPath(many, "systems.Missing"));
  // Stepping into a string such as Count gives nothing, while an empty path returns the whole root
  // value.
  EXPECT_FALSE(PlistKeyPath::valueForKeyPath(many, "systems.Count.Deeper"));
  EXPECT_EQ(PlistKeyPath::valueForKeyPath(many, ""), many);
}

}  // namespace
}  // namespace qs
