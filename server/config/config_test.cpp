/*
 * Pins how a configuration is built and checked: the file is decoded, the environment is laid over
 * it, zero or empty fields take their defaults, and the result is validated. Most tests drive that
 * whole path through LoadConfig, with a map standing in for the process environment, while the
 * later ones call the Validate methods and the two name and key checks directly on values built in
 * memory. The cases are tables run in a loop, and nearly all of them compare the complete error
 * text, so both the wording of a message and the order of the checks are fixed here. Cases with
 * two faults at once show which one is reported.
 */
#include "server/config/config.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

namespace orinthd {
namespace {

// The length sits on the lower limit of the admin key check, so kKey passes while kKey.substr(1),
// with 15 bytes, must fail. It also needs no JSON escaping, because the tests paste it into file
// bodies as it is.
const std::string kKey = "0123456789abcdef";  // exactly 16 bytes

using EnvMap = std::map<std::string, std::string>;

// Builds the lookup that LoadConfig takes in place of the real environment. An unset variable and
// one set to the empty string both come back as "", so the loader cannot tell them apart.
std::function<std::string(std::string_view)> envOf(EnvMap vars) {
  // The closure owns the map, so a caller may pass a temporary and the lookup stays valid for as
  // long as the function object lives.
  return [vars = std::move(vars)](std::string_view name) -> std::string {
    // This map has no transparent comparator, so the string_view has to become a std::string
    // before the search.
    auto it = vars.find(std::string(name));
    return it == vars.end() ? "" : it->second;
  };
}

// A config file in a fresh temporary directory, removed with the fixture.
class ConfigFile : public ::testing::Test {
 protected:
  // The process id and the test name together form the directory name, so tests run in parallel
  // processes, or one after another in the same process, do not share a config.json.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("orinthd_config_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // Removes the directory with whatever write left in it. It runs even when an ASSERT ended the
  // test body early.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Stores content as config.json and returns its path. A second call in the same test overwrites
  // the first file, so a path returned earlier then names the new content; load one file before
  // writing the next.
  std::string write(const std::string& content) {
    const std::string path = (dir_ / "config.json").string();
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before the path is handed out. Binary mode keeps the bytes exactly as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::filesystem::path dir_;
};

// The smallest valid config file body around extra top-level members.
std::string withKey(const std::string& members = "") {
  std::string s = R"({"adminKey":")" + kKey + "\"";
  // The members are pasted as raw JSON text without outer braces, and the comma is added only when
  // there are some. For example "bogus":1 gives {"adminKey":"0123456789abcdef","bogus":1}.
  if (!members.empty()) s += "," + members;
  return s + "}";
}

// Decoding must fail before any validation runs. Several bodies would also fail later checks, such
// as the empty file, which has no admin key, or the feed in a catalog without a schema, yet the
// decoding error is the one reported, led by the path of the member that holds it.
TEST_F(ConfigFile, LoadFailures) {
  struct Case {
    std::string name;
    std::string content;
    std::string want;  // after "config <path>: "
  };
  // Integers are judged by their spelling as well as their value: 1.0 and 1e3 are whole numbers
  // but are refused, and the message prints them as 1 and 1000. 9223372036854775808 is 2^63, one
  // more than a signed 64-bit integer can hold.
  const Case cases[] = {
      {"empty file", "", "unexpected end of JSON input"},
      {"white space only", " \n\t", "unexpected end of JSON input"},
      {"malformed", R"({"adminKey": })", "malformed JSON structure (commas, colons, braces or brackets)"},
      {"unknown top-level key", withKey(R"("bogus":1)"), R"(unknown member "bogus")"},
      {"unknown catalog key", withKey(R"("catalogs":{"a":{"extra":true}})"),
       R"(catalogs: "a": unknown member "extra")"},
      {"unknown schema key",
       withKey(R"("catalogs":{"a":{"schema":{"attributes":[],"x":1}}})"),
       R"(catalogs: "a": schema: unknown member "x")"},
      {"unknown attribute key",
       withKey(R"("catalogs":{"a":{"schema":{"attributes":[{"name":"n","kind":"text","unit":"m"}]}}})"),
       R"(catalogs: "a": schema: attributes: [0]: unknown member "unit")"},
      {"unknown feed key",
       withKey(R"("catalogs":{"a":{"feed":{"source":"f","format":"csv","every":5}}})"),
       R"(catalogs: "a": feed: unknown member "every")"},
      {"fraction for integer", withKey(R"("maxConstraints":1.0)"),
       "maxConstraints: number 1 is not an integer"},
      {"exponent for integer", withKey(R"("snapshotSeconds":1e3)"),
       "snapshotSeconds: number 1000 is not an integer"},
      {"integer beyond int64", withKey(R"("maxAdminBodyBytes":9223372036854775808)"),
       "maxAdminBodyBytes: number 9223372036854775808 is out of the 64-bit integer range"},
      {"string for boolean", withKey(R"("trustProxy":"yes")"),
       "trustProxy: cannot decode string into a boolean"},
      {"number for string", withKey(R"("addr":8080)"), "addr: cannot decode number into a string"},
      {"string for number", withKey(R"("rateLimitPerSecond":"5")"),
       "rateLimitPerSecond: cannot decode string into a number"},
      {"object for list", withKey(R"("allowedOrigins":{})"),
       "allowedOrigins: cannot decode object into an array"},
      {"number in header map",
       withKey(R"("catalogs":{"a":{"feed":{"source":"f","format":"csv","headers":{"X-A":1}}}})"),
       R"(catalogs: "a": feed: headers: "X-A": cannot decode number into a string)"},
      {"array at the top", "[]", "cannot decode array into an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.content);
    // The environment is empty here, so nothing but the file can influence the outcome.
    auto cfg = LoadConfig(path, envOf({}));
    // An ASSERT is needed because the next line reads error(), which is meaningful only on a
    // failed result. It ends the whole test, so later cases do not run after it fails.
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().Msg(), "config " + path + ": " + c.want);
  }
}

TEST_F(ConfigFile, MissingFileIsTheSystemErrorUnwrapped) {
  // The directory "nope" is not created, so opening the file fails. Unlike the decoding errors,
  // this message has no "config <path>: " in front.
  const std::string path = (dir_ / "nope" / "config.json").string();
  auto cfg = LoadConfig(path, envOf({}));
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().Msg(), "open " + path + ": no such file or directory");
}

TEST_F(ConfigFile, ReadsEveryFieldMatchingKeysWithoutRegardToCase) {
  // The literal is split in two so that kKey lands between the quotes. Keys such as ADDR, datadir,
  // NAME and Kind differ in case from the usual spelling, both at the top level and inside a
  // schema. The text after the last brace shows that reading stops once the top-level object is
  // closed.
  const std::string path = write(R"({
    "ADDR": "127.0.0.1:9000", "AdminKey": ")" + kKey + R"(", "datadir": "/var/lib/o",
    "allowedOrigins": ["https://a.example", "http://b.example:8080"], "trustProxy": true,
    "rateLimitPerSecond": 2.5, "rateLimitBurst": 7, "maxExplainBodyBytes": 100,
    "maxAdminBodyBytes": 200, "maxConstraints": 64, "maxExplainWork": 1000,
    "maxExplainSize": 3, "defaultMinItemsSize": 2, "maxConcurrentExplains": -1,
    "snapshotSeconds": 5, "readTimeoutSeconds": -1, "writeTimeoutSeconds": 9,
    "catalogs": {
      "books": {"Schema": {"attributes": [{"NAME": "price", "Kind": "numeric"},
                                           {"name": "tags", "kind": "set"}]},
                "readKey": "abcdefgh",
                "feed": {"source": "/tmp/b.csv", "format": "csv", "headers": {"A": "1"}}},
      "films": {"schema": {"attributes": [{"name": "title", "kind": "text"}]}, "feed": null}
    }
  } trailing text that is never examined)");
  auto cfg = LoadConfig(path, envOf({}));
  // The streamed message is evaluated only when the assertion fails, so error() is not touched on
  // a successful result.
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Msg();
  EXPECT_EQ(cfg->Addr, "127.0.0.1:9000");
  EXPECT_EQ(cfg->AdminKey, kKey);
  EXPECT_EQ(cfg->DataDir, "/var/lib/o");
  EXPECT_EQ(cfg->AllowedOrigins, (std::vector<std::string>{"https://a.example", "http://b.example:8080"}));
  EXPECT_TRUE(cfg->TrustProxy);
  // Exact comparison works because 2.5 has an exact binary representation.
  EXPECT_EQ(cfg->RateLimitPerSecond, 2.5);
  EXPECT_EQ(cfg->RateLimitBurst, 7);
  EXPECT_EQ(cfg->MaxExplainBodyBytes, 100);
  EXPECT_EQ(cfg->MaxAdminBodyBytes, 200);
  EXPECT_EQ(cfg->MaxConstraints, 64);
  EXPECT_EQ(cfg->MaxExplainWork, 1000);
  EXPECT_EQ(cfg->MaxExplainSize, 3);
  EXPECT_EQ(cfg->DefaultMinItemsSize, 2);
  // Negative values come through unchanged here and for ReadTimeoutSeconds below, whose default of
  // 120 replaces only an unset value.
  EXPECT_EQ(cfg->MaxConcurrentExplains, -1);
  EXPECT_EQ(cfg->SnapshotSeconds, 5);
  EXPECT_EQ(cfg->ReadTimeoutSeconds, -1);
  EXPECT_EQ(cfg->WriteTimeoutSeconds, 9);
  ASSERT_EQ(cfg->Catalogs.size(), 2u);
  const CatalogConfig& books = cfg->Catalogs.at("books");
  // The optional and the list size are asserted before they are used, since the lines below
  // dereference and index without a check of their own.
  ASSERT_TRUE(books.Schema.has_value());
  ASSERT_EQ(books.Schema->Attributes.size(), 2u);
  EXPECT_EQ(books.Schema->Attributes[0].Name, "price");
  EXPECT_EQ(books.Schema->Attributes[0].Kind, "numeric");
  EXPECT_EQ(books.ReadKey, "abcdefgh");
  ASSERT_TRUE(books.Feed.has_value());
  // Validation completed the feed with its defaults.
  EXPECT_EQ(books.Feed->IntervalSeconds, 300);
  // The feed in the file gives just source, format and headers, so this value and the others
  // around it, apart from the headers, come from FeedConfig::Validate. The byte limit is 1024 *
  // 1024 * 1024.
  EXPECT_EQ(books.Feed->Mode, "replace");
  EXPECT_EQ(books.Feed->IDColumn, "id");
  EXPECT_EQ(books.Feed->SetSeparator, "|");
  EXPECT_EQ(books.Feed->MaxBytes, 1073741824);
  EXPECT_EQ(books.Feed->Headers, (std::map<std::string, std::string>{{"A", "1"}}));
  // An explicit null for the feed reads the same as leaving the member out, so no defaults are
  // filled in and no feed checks run.
  EXPECT_FALSE(cfg->Catalogs.at("films").Feed.has_value());
}

// A JSON null is accepted for any of these types and leaves the field as if it had not been
// mentioned, so the defaults apply to it afterwards.
TEST_F(ConfigFile, NullLeavesZeroValues) {
  const std::string path = write(withKey(
      R"("addr":null,"maxConstraints":null,"allowedOrigins":null,"catalogs":{"a":{"schema":null}})"));
  auto cfg = LoadConfig(path, envOf({}));
  ASSERT_FALSE(cfg.has_value());
  // A null schema counts as absent; the other nulls took defaults before that.
  EXPECT_EQ(cfg.error().Msg(), R"(catalog "a": schema is required)");

  // This overwrites the file used above, which is fine because it has already been loaded. A null
  // catalogs member means no catalogs, so this time nothing is left to reject.
  const std::string path2 = write(withKey(R"("addr":null,"maxConstraints":null,"catalogs":null)"));
  auto ok = LoadConfig(path2, envOf({}));
  ASSERT_TRUE(ok.has_value()) << ok.error().Msg();
  EXPECT_EQ(ok->Addr, ":8080");
  EXPECT_EQ(ok->MaxConstraints, 24);
}

// An empty path means that no file is opened, so the failure comes from validation and carries
// neither a path nor the "config" prefix.
TEST(Config, NoFileAndNoAdminKey) {
  auto cfg = LoadConfig("", envOf({}));
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().Msg(),
            "adminKey (ORINTHD_ADMIN_KEY) must be set and at least 16 characters long");
}

// With no file, the admin key is the one value that must be supplied; everything else has a usable
// default.
TEST(Config, DefaultsFromEnvironmentAlone) {
  auto cfg = LoadConfig("", envOf({{"ORINTHD_ADMIN_KEY", kKey}}));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Msg();
  EXPECT_EQ(cfg->Addr, ":8080");
  EXPECT_EQ(cfg->AdminKey, kKey);
  EXPECT_EQ(cfg->RateLimitPerSecond, 20);
  EXPECT_EQ(cfg->RateLimitBurst, 40);
  EXPECT_EQ(cfg->MaxExplainBodyBytes, 65536);
  // 536870912 is 512 * 1024 * 1024, and the explain body limit above is 64 * 1024.
  EXPECT_EQ(cfg->MaxAdminBodyBytes, 536870912);
  EXPECT_EQ(cfg->MaxConstraints, 24);
  // For this field and MaxConcurrentExplains the default is itself zero, so an unset value and an
  // explicit zero end up the same.
  EXPECT_EQ(cfg->MaxExplainWork, 0);
  EXPECT_EQ(cfg->MaxExplainSize, 6);
  EXPECT_EQ(cfg->DefaultMinItemsSize, 4);
  EXPECT_EQ(cfg->MaxConcurrentExplains, 0);
  EXPECT_EQ(cfg->SnapshotSeconds, 60);
  EXPECT_EQ(cfg->ReadTimeoutSeconds, 120);
  EXPECT_EQ(cfg->WriteTimeoutSeconds, 60);
  EXPECT_FALSE(cfg->TrustProxy);
  EXPECT_TRUE(cfg->DataDir.empty());
  EXPECT_TRUE(cfg->Catalogs.empty());
}

// Each case loads the same file under a different environment. The overlay runs after the file and
// before the defaults, which decides what an explicit zero from the environment turns into.
TEST_F(ConfigFile, EnvironmentOverlay) {
  // The file leaves out the rate per second, so the 20 expected in several cases is the default,
  // while the burst of 3 comes from the file.
  const std::string path = write(withKey(
      R"("addr":"file:1","allowedOrigins":["https://file.example"],"rateLimitBurst":3)"));
  struct Case {
    std::string name;
    EnvMap env;
    std::string wantAddr;
    std::vector<std::string> wantOrigins;
    bool wantTrust;
    double wantRate;
    std::int64_t wantBurst;
  };
  // An empty variable keeps the file's value, but "0" replaces it: the burst goes from 3 to 0 and
  // then to the default 40. Origins are split at commas, trimmed, and dropped when blank, so three
  // pieces yield two entries, and " , " yields an empty list instead of keeping the file's origin.
  const Case cases[] = {
      {"nothing set", {}, "file:1", {"https://file.example"}, false, 20, 3},
      {"empty values change nothing",
       {{"ORINTHD_ADDR", ""}, {"ORINTHD_ALLOWED_ORIGINS", ""}, {"ORINTHD_RATE_BURST", ""}},
       "file:1", {"https://file.example"}, false, 20, 3},
      {"values replace the file",
       {{"ORINTHD_ADDR", "env:2"},
        {"ORINTHD_ALLOWED_ORIGINS", " https://a.example , ,\thttp://b.example:81 "},
        {"ORINTHD_TRUST_PROXY", "T"},
        {"ORINTHD_RATE_PER_SECOND", "0.5"},
        {"ORINTHD_RATE_BURST", "+12"}},
       "env:2", {"https://a.example", "http://b.example:81"}, true, 0.5, 12},
      {"negative rate stays", {{"ORINTHD_RATE_PER_SECOND", "-1"}, {"ORINTHD_TRUST_PROXY", "False"}},
       "file:1", {"https://file.example"}, false, -1, 3},
      {"zero rate becomes the default", {{"ORINTHD_RATE_PER_SECOND", "0"}, {"ORINTHD_RATE_BURST", "0"}},
       "file:1", {"https://file.example"}, false, 20, 40},
      {"only blank origins empty the list", {{"ORINTHD_ALLOWED_ORIGINS", " , "}}, "file:1", {}, false,
       20, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = LoadConfig(path, envOf(c.env));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Msg();
    EXPECT_EQ(cfg->Addr, c.wantAddr);
    EXPECT_EQ(cfg->AllowedOrigins, c.wantOrigins);
    EXPECT_EQ(cfg->TrustProxy, c.wantTrust);
    EXPECT_EQ(cfg->RateLimitPerSecond, c.wantRate);
    EXPECT_EQ(cfg->RateLimitBurst, c.wantBurst);
  }
}

// Environment values must parse in full, and the first bad one is reported. The cases with several
// bad values fix the reading order as trust proxy, rate per second, then burst.
TEST(Config, EnvironmentParseFailures) {
  struct Case {
    std::string name;
    EnvMap env;
    std::string want;
  };
  const Case cases[] = {
      {"trust proxy word", {{"ORINTHD_TRUST_PROXY", "yes"}}, R"(ORINTHD_TRUST_PROXY: invalid boolean "yes")"},
      {"burst fraction", {{"ORINTHD_RATE_BURST", "2.5"}}, R"(ORINTHD_RATE_BURST: invalid integer "2.5")"},
      {"burst beyond int64", {{"ORINTHD_RATE_BURST", "9223372036854775808"}},
       R"(ORINTHD_RATE_BURST: integer "9223372036854775808" out of range)"},
      {"burst double sign", {{"ORINTHD_RATE_BURST", "+-1"}}, R"(ORINTHD_RATE_BURST: invalid integer "+-1")"},
      {"rate word", {{"ORINTHD_RATE_PER_SECOND", "fast"}}, R"(ORINTHD_RATE_PER_SECOND: invalid number "fast")"},
      {"rate with trailing junk", {{"ORINTHD_RATE_PER_SECOND", "1.5x"}},
       R"(ORINTHD_RATE_PER_SECOND: invalid number "1.5x")"},
      {"rate out of range", {{"ORINTHD_RATE_PER_SECOND", "1e400"}},
       R"(ORINTHD_RATE_PER_SECOND: number "1e400" out of range)"},
      {"trust proxy is read before the rates",
       {{"ORINTHD_TRUST_PROXY", "yes"}, {"ORINTHD_RATE_PER_SECOND", "x"}, {"ORINTHD_RATE_BURST", "2.5"}},
       R"(ORINTHD_TRUST_PROXY: invalid boolean "yes")"},
      {"rate per second before burst",
       {{"ORINTHD_RATE_PER_SECOND", "x"}, {"ORINTHD_RATE_BURST", "2.5"}},
       R"(ORINTHD_RATE_PER_SECOND: invalid number "x")"},
      {"parse failure before validation", {{"ORINTHD_RATE_BURST", "z"}, {"ORINTHD_ADMIN_KEY", ""}},
       R"(ORINTHD_RATE_BURST: invalid integer "z")"},
      {"playground word", {{"ORINTHD_PLAYGROUND", "on"}}, R"(ORINTHD_PLAYGROUND: invalid boolean "on")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvMap env = c.env;
    // The key is added only if the case has not set one. That keeps the empty admin key of one
    // case in place, which would fail validation too, and so proves that parse errors come first.
    env.try_emplace("ORINTHD_ADMIN_KEY", kKey);
    auto cfg = LoadConfig("", envOf(env));
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().Msg(), c.want);
  }
}

// A config that passes validation; cases change one thing.
Config validConfig() {
  Config c;
  c.AdminKey = kKey;
  // Validate is called directly on this config, so the defaults have to be filled in beforehand.
  // Without them MaxConstraints would stay 0, outside the required range of 1 to 64.
  c.defaults();
  return c;
}

// Each AttrDef is written as a name and a kind. Nothing is checked here, so tests can also build
// schemas that validation must refuse, such as an empty list or the kind "Text".
Schema schemaOf(std::vector<AttrDef> attrs) { return Schema{std::move(attrs)}; }

// Arguments left at zero or empty mean "not set" and are completed by FeedConfig::Validate.
// Separator, headers and byte limit are not parameters; a test that needs them sets the fields
// afterwards.
FeedConfig feedOf(std::string source, std::string format, std::int64_t interval = 0,
                  std::string mode = "", std::string idColumn = "") {
  FeedConfig f;
  f.Source = std::move(source);
  f.Format = std::move(format);
  f.IntervalSeconds = interval;
  f.Mode = std::move(mode);
  f.IDColumn = std::move(idColumn);
  return f;
}

// The cases with two faults fix the order: admin key before maxConstraints, then maxExplainWork,
// then snapshotSeconds, and origins before catalogs. Within a catalog the schema comes first, then
// the read key, then the feed.
TEST(Config, ValidateMessagesInOrder) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;  // "" for valid
  };
  // One character more than the 64 that the name pattern allows; substr(1) gives the longest valid
  // name. The lambdas below capture it by reference, so it must be declared before the table and
  // outlive it.
  const std::string longName(65, 'a');
  // Assigning {} to a catalog creates an entry without a schema. The cases with bad names still
  // expect the name message, which shows that the name is tested before the missing schema.
  const Case cases[] = {
      {"valid", [](Config&) {}, ""},
      {"admin key of 15 bytes", [](Config& c) { c.AdminKey = kKey.substr(1); },
       "adminKey (ORINTHD_ADMIN_KEY) must be set and at least 16 characters long"},
      {"admin key checked first",
       [](Config& c) {
         c.AdminKey = "short";
         c.MaxConstraints = 0;
       },
       "adminKey (ORINTHD_ADMIN_KEY) must be set and at least 16 characters long"},
      {"maxConstraints 64", [](Config& c) { c.MaxConstraints = 64; }, ""},
      {"maxConstraints 65", [](Config& c) { c.MaxConstraints = 65; },
       "maxConstraints must be between 1 and 64"},
      {"maxConstraints -1", [](Config& c) { c.MaxConstraints = -1; },
       "maxConstraints must be between 1 and 64"},
      {"maxConstraints before maxExplainWork",
       [](Config& c) {
         c.MaxConstraints = 65;
         c.MaxExplainWork = -1;
       },
       "maxConstraints must be between 1 and 64"},
      {"maxExplainWork -1", [](Config& c) { c.MaxExplainWork = -1; },
       "maxExplainWork must not be negative"},
      {"maxExplainWork before snapshotSeconds",
       [](Config& c) {
         c.MaxExplainWork = -1;
         c.SnapshotSeconds = -1;
       },
       "maxExplainWork must not be negative"},
      {"negative snapshotSeconds", [](Config& c) { c.SnapshotSeconds = -5; },
       "snapshotSeconds must not be negative"},
      {"origin with host and port", [](Config& c) { c.AllowedOrigins = {"http://localhost:3000"}; }, ""},
      {"origin with trailing slash",
       [](Config& c) { c.AllowedOrigins = {"https://ok.example", "https://a.example/"}; },
       R"(allowedOrigins: "https://a.example/" must look like https://host[:port] (no path, no trailing slash))"},
      {"origin without scheme", [](Config& c) { c.AllowedOrigins = {"a.example"}; },
       R"(allowedOrigins: "a.example" must look like https://host[:port] (no path, no trailing slash))"},
      {"origins before catalogs",
       [](Config& c) {
         c.AllowedOrigins = {"ftp://x"};
         c.Catalogs["BAD"] = {};
       },
       R"(allowedOrigins: "ftp://x" must look like https://host[:port] (no path, no trailing slash))"},
      {"catalog name upper case", [](Config& c) { c.Catalogs["Books"] = {}; },
       R"(catalog name "Books" must match ^[a-z0-9][a-z0-9_-]{0,63}$)"},
      {"catalog name starting with dash", [](Config& c) { c.Catalogs["-b"] = {}; },
       R"(catalog name "-b" must match ^[a-z0-9][a-z0-9_-]{0,63}$)"},
      {"catalog name starting with underscore", [](Config& c) { c.Catalogs["_b"] = {}; },
       R"(catalog name "_b" must match ^[a-z0-9][a-z0-9_-]{0,63}$)"},
      {"catalog name of 65", [&](Config& c) { c.Catalogs[longName] = {}; },
       "catalog name \"" + longName + "\" must match ^[a-z0-9][a-z0-9_-]{0,63}$"},
      {"catalog name of 64",
       [&](Config& c) { c.Catalogs[longName.substr(1)].Schema = schemaOf({{"a", "text"}}); }, ""},
      {"catalog without schema", [](Config& c) { c.Catalogs["b"] = {}; },
       R"(catalog "b": schema is required)"},
      {"catalog with a bad schema", [](Config& c) { c.Catalogs["b"].Schema = schemaOf({}); },
       R"(catalog "b": schema has no attributes)"},
      {"schema before read key",
       [](Config& c) {
         // Kinds are case sensitive, so "Text" is refused, and this is reported although the
         // one-character read key is invalid as well.
         c.Catalogs["b"].Schema = schemaOf({{"a", "Text"}});
         c.Catalogs["b"].ReadKey = "x";
       },
       R"(catalog "b": attribute "a": kind must be numeric, text or set, got "Text")"},
      {"bad read key",
       [](Config& c) {
         c.Catalogs["b"].Schema = schemaOf({{"a", "text"}});
         c.Catalogs["b"].ReadKey = "with space";
       },
       R"(catalog "b": readKey must be printable ASCII without spaces)"},
      {"read key before feed",
       [](Config& c) {
         c.Catalogs["b"].Schema = schemaOf({{"a", "text"}});
         c.Catalogs["b"].ReadKey = "short";
         // A blank feed lacks a source and would fail too, so the read key message shows that the
         // feed is examined after it.
         c.Catalogs["b"].Feed = FeedConfig{};
       },
       R"(catalog "b": readKey must be 8 to 128 characters)"},
      {"feed without format",
       [](Config& c) {
         c.Catalogs["b"].Schema = schemaOf({{"a", "text"}});
         c.Catalogs["b"].Feed = feedOf("/x", "");
       },
       R"(catalog "b" feed: format must be csv, json or ndjson, got "")"},
      {"feed id column defaults onto an attribute",
       [](Config& c) {
         c.Catalogs["b"].Schema = schemaOf({{"id", "text"}});
         // The ID column is not set here. Validate first fills in "id" and then compares it with
         // the attributes, so the default itself can collide with the schema.
         c.Catalogs["b"].Feed = feedOf("/x", "json");
       },
       R"(catalog "b" feed: idColumn "id" is also an attribute)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh config, because both the change and Validate, which writes
    // feed defaults, modify it.
    Config cfg = validConfig();
    c.change(cfg);
    auto st = cfg.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Msg();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Msg(), c.want);
    }
  }
}

// Validation stops at one faulty catalog instead of collecting them all. Either message is
// accepted, so the test does not tie the loader to an order among catalogs.
TEST(Config, TwoInvalidCatalogsReportOne) {
  Config cfg = validConfig();
  cfg.Catalogs["a"] = {};
  cfg.Catalogs["b"].Schema = schemaOf({});
  auto st = cfg.Validate();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Msg() == R"(catalog "a": schema is required)" ||
              st.error().Msg() == R"(catalog "b": schema has no attributes)")
      << st.error().Msg();
}

TEST(FeedConfig, ValidateChecksAndDefaults) {
  // Only "price" is taken as an attribute, so "id" and "sku" remain free for use as ID columns.
  const Schema schema = schemaOf({{"price", "numeric"}});
  struct Case {
    std::string name;
    FeedConfig feed;
    std::string want;
  };
  // Zero interval and empty mode mean the default, but a negative interval is an error. Two cases
  // carry a second fault to show that source is checked before format and mode before the ID
  // column.
  const Case cases[] = {
      {"no source", feedOf("", "csv"), "source is required"},
      {"source before format", feedOf("", ""), "source is required"},
      {"format in capitals", feedOf("s", "CSV"), R"(format must be csv, json or ndjson, got "CSV")"},
      {"negative interval", feedOf("s", "ndjson", -5), "intervalSeconds must be positive"},
      {"unknown mode", feedOf("s", "csv", 0, "merge"), R"(mode must be replace or upsert, got "merge")"},
      {"id column on an attribute", feedOf("s", "csv", 0, "", "price"),
       R"(idColumn "price" is also an attribute)"},
      {"mode before id column", feedOf("s", "csv", 0, "x", "price"),
       R"(mode must be replace or upsert, got "x")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Validate writes defaults into the feed, so it needs a copy that is not const.
    FeedConfig f = c.feed;
    auto st = f.Validate(schema);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Msg(), c.want);
  }

  FeedConfig f = feedOf("http://x", "json");
  ASSERT_TRUE(f.Validate(schema).has_value());
  EXPECT_EQ(f.IntervalSeconds, 300);
  EXPECT_EQ(f.Mode, "replace");
  EXPECT_EQ(f.IDColumn, "id");
  EXPECT_EQ(f.SetSeparator, "|");
  EXPECT_EQ(f.MaxBytes, 1073741824);

  // Every field that has a default is set to something else here, to show that Validate fills only
  // gaps and leaves given values alone.
  FeedConfig kept = feedOf("s", "csv", 7, "upsert", "sku");
  kept.SetSeparator = ";";
  kept.MaxBytes = 10;
  ASSERT_TRUE(kept.Validate(schema).has_value());
  EXPECT_EQ(kept.IntervalSeconds, 7);
  EXPECT_EQ(kept.Mode, "upsert");
  EXPECT_EQ(kept.IDColumn, "sku");
  EXPECT_EQ(kept.SetSeparator, ";");
  EXPECT_EQ(kept.MaxBytes, 10);
}

TEST(ReadKey, Validate) {
  struct Case {
    std::string key;
    std::string want;
  };
  // Lengths 7 and 129 lie just outside the limits, 8 and 128 on them. The characters '!' (0x21)
  // and '~' (0x7e) are the ends of the accepted range, with space and 0x7f directly beyond it.
  // Literals such as "\x7f" "efgh" are split because the hex escape would otherwise swallow the
  // following letters e and f as digits.
  const Case cases[] = {
      {std::string(7, 'k'), "readKey must be 8 to 128 characters"},
      {std::string(129, 'k'), "readKey must be 8 to 128 characters"},
      {"a b c", "readKey must be 8 to 128 characters"},  // length is tested first
      {std::string(8, 'k'), ""},
      {std::string(128, '~'), ""},
      {"!abc~xyz", ""},
      {"abcd efgh", "readKey must be printable ASCII without spaces"},
      {"abcd\tefgh", "readKey must be printable ASCII without spaces"},
      {"abcd\x7f" "efgh", "readKey must be printable ASCII without spaces"},
      {"abcd\xc3\xa9" "fgh", "readKey must be printable ASCII without spaces"},
      {"abcd\xff" "efgh", "readKey must be printable ASCII without spaces"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto st = validateReadKey(c.key);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Msg();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Msg(), c.want);
    }
  }
}

TEST(CatalogName, Pattern) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The pattern takes one leading letter or digit and up to 63 more characters, so 64 passes and
  // 65 fails. Dash and underscore are valid inside a name but not at its start, and the empty name
  // lacks the required first character.
  const Case cases[] = {
      {"a", true},       {"0", true},       {"books-2_x", true}, {std::string(64, 'z'), true},
      {"", false},       {"Books", false},  {"-a", false},       {"_a", false},
      {"a.b", false},    {"a b", false},    {std::string(65, 'z'), false}, {"\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validCatalogName(c.name), c.ok);
  }
}

TEST_F(ConfigFile, PlaygroundIsOffUnlessTurnedOn) {
  struct Case {
    std::string name;
    std::string file;
    EnvMap env;
    bool want;
  };
  // The files carry no admin key; the loop supplies it through the environment. The value "false"
  // switches off what the file turned on, so an explicit false is not treated like an unset
  // variable.
  const Case cases[] = {
      {"default", "{}", {}, false},
      {"file", R"({"playground": true})", {}, true},
      {"environment over file", R"({"playground": true})", {{"ORINTHD_PLAYGROUND", "false"}}, false},
      {"environment", "{}", {{"ORINTHD_PLAYGROUND", "1"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.file);
    EnvMap env = c.env;
    env.try_emplace("ORINTHD_ADMIN_KEY", kKey);
    auto cfg = LoadConfig(path, envOf(env));
    ASSERT_TRUE(cfg) << cfg.error().Msg();
    EXPECT_EQ(cfg->Playground, c.want);
  }
}

TEST_F(ConfigFile, FastSearchAndConnectionCap) {
  struct Case {
    std::string name;
    std::string file;
    EnvMap env;
    bool wantFast;
    std::int64_t wantConns;  // 0: the default from the descriptor limit
  };
  // A zero in the last column is a marker, not an expected value, because the default cap depends
  // on the descriptor limit of the machine running the test.
  const Case cases[] = {
      {"defaults", "{}", {}, false, 0},
      {"file", R"({"fastSearch": true, "maxConnections": 100})", {}, true, 100},
      {"environment over file", R"({"fastSearch": true, "maxConnections": 100})",
       {{"ORINTHD_FAST_SEARCH", "false"}, {"ORINTHD_MAX_CONNECTIONS", "7"}}, false, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvMap env = c.env;
    env.try_emplace("ORINTHD_ADMIN_KEY", kKey);
    auto cfg = LoadConfig(write(c.file), envOf(env));
    ASSERT_TRUE(cfg) << cfg.error().Msg();
    EXPECT_EQ(cfg->FastSearch, c.wantFast);
    EXPECT_EQ(cfg->MaxConnections, c.wantConns ? c.wantConns : defaultMaxConnections());
  }
  // The derived cap has a floor of 16, whatever the descriptor limit is.
  EXPECT_GE(defaultMaxConnections(), 16);
  // Here -1 is refused, unlike for the read timeout and the concurrent explains, which accept it.
  auto negative = LoadConfig(write(R"({"maxConnections": -1})"), envOf({{"ORINTHD_ADMIN_KEY", kKey}}));
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().Msg(), "maxConnections must not be negative");
}

TEST_F(ConfigFile, JournalSectionAndItsChecks) {
  struct Case {
    std::string name;
    std::string file;
    EnvMap env;
    std::string wantErr;  // empty: loads
    bool wantOn = false;
    std::string wantSync;
  };
  // A missing or null section leaves the journal off, while an empty object turns it on with
  // defaults. A journal variable in the environment is enough to create the section, even with a
  // bad value: the backend "x" is refused without any section in the file.
  const Case cases[] = {
      {"absent", R"({"dataDir": "/d"})", {}, "", false, ""},
      {"null", R"({"dataDir": "/d", "journal": null})", {}, "", false, ""},
      {"empty gives the defaults", R"({"dataDir": "/d", "journal": {}})", {}, "", true, "always"},
      {"everysec", R"({"dataDir": "/d", "journal": {"sync": "everysec", "backend": "sqlite"}})", {}, "",
       true, "everysec"},
      {"environment turns it on", R"({"dataDir": "/d"})", {{"ORINTHD_JOURNAL_SYNC", "everysec"}}, "", true,
       "everysec"},
      {"environment over file", R"({"dataDir": "/d", "journal": {"sync": "everysec"}})",
       {{"ORINTHD_JOURNAL_SYNC", "always"}}, "", true, "always"},
      {"no data directory", R"({"journal": {}})", {}, "journal requires dataDir (ORINTHD_DATA_DIR)", false, ""},
      {"unknown sync", R"({"dataDir": "/d", "journal": {"sync": "never"}})", {},
       "journal.sync must be always or everysec, got \"never\"", false, ""},
      {"unknown backend", R"({"dataDir": "/d", "journal": {"backend": "raft"}})", {},
       "journal.backend must be sqlite, got \"raft\"", false, ""},
      {"backend from the environment", R"({"dataDir": "/d"})", {{"ORINTHD_JOURNAL_BACKEND", "x"}},
       "journal.backend must be sqlite, got \"x\"", false, ""},
      {"not an object", R"({"dataDir": "/d", "journal": "always"})", {}, "journal: ", false, ""},
      {"unknown field", R"({"dataDir": "/d", "journal": {"fsync": "always"}})", {}, "journal: ", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvMap env = c.env;
    env.try_emplace("ORINTHD_ADMIN_KEY", kKey);
    auto cfg = LoadConfig(write(c.file), envOf(env));
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(cfg);
      // A substring is compared because decoding errors also contain the temporary path, and two
      // cases pin only the "journal: " part of the text.
      EXPECT_NE(cfg.error().Msg().find(c.wantErr), std::string::npos) << cfg.error().Msg();
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().Msg();
    // This must be an ASSERT: the checks below dereference the optional whenever wantOn is true,
    // and a mere EXPECT would let them read an absent journal.
    ASSERT_EQ(cfg->Journal.has_value(), c.wantOn);
    if (c.wantOn) {
      EXPECT_EQ(cfg->Journal->Sync, c.wantSync);
      EXPECT_EQ(cfg->Journal->Backend, "sqlite");
    }
  }
}

}  // namespace
}  // namespace orinthd
