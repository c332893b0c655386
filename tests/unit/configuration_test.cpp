// Tests for loadConfig over real files in a temporary directory.
#include "configuration.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace rulechat {
namespace {

namespace fs = std::filesystem;

// Each test puts a JSON document in a real file, calls loadConfig on its path, and compares either
// the four fields or the failure text. SetUp makes a fresh directory for each test and notes the
// working directory, which a test may change; TearDown goes back there before it deletes anything.
// The cases within a test share one file name, so each write replaces the document before it.
class LoadConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp puts the chosen name in place of the six X's.
    char pattern[] = "/tmp/rulechat-config-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    home_ = fs::current_path();
  }
  void TearDown() override {
    // Back first: a test may have made dir_ the working directory, and once that is removed the
    // next SetUp could not read the current path.
    fs::current_path(home_);
    fs::remove_all(dir_);
  }

  // The stream is a temporary, so the file is flushed and closed before the path is returned.
  // Binary mode keeps the bytes exactly as given.
  std::string write(const std::string& content) {
    std::string path = (dir_ / "config.json").string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
  fs::path home_;
};

TEST_F(LoadConfig, ReadsTheFourKeysInAnyLetterCase) {
  struct Case {
    const char* why;
    std::string document;
    // In the order instructions, model, ruleset, key; `{}` expects all four to be empty.
    Config expected;
  };
  const Case cases[] = {
      {"all four keys",
       R"({"instructions":"Be brief.","model":"gpt-4o","ruleset":"Chess","apiKey":"sk-1"})",
       {"Be brief.", "gpt-4o", "Chess", "sk-1"}},
      {"letter case is ignored",
       R"({"Model":"a","RULESET":"b","APIKEY":"c"})",
       {"", "a", "b", "c"}},
      {"other keys are ignored",
       R"({"temperature":0.2,"model":"m","extra":{"x":[1]}})",
       {"", "m", "", ""}},
      {"null leaves a field empty", R"({"model":null,"ruleset":"Go"})", {"", "", "Go", ""}},
      {"a null document sets nothing", " null\n", {}},
      {"the later duplicate wins", R"({"model":"a","model":"b"})", {"", "b", "", ""}},
  };
  for (const Case& c : cases) {
    Result<Config> result = loadConfig(write(c.document));
    EXPECT_FALSE(result.failure) << c.why << ": " << result.failure.text;
    EXPECT_EQ(result.value.Instructions, c.expected.Instructions) << c.why;
    EXPECT_EQ(result.value.Model, c.expected.Model) << c.why;
    EXPECT_EQ(result.value.Ruleset, c.expected.Ruleset) << c.why;
    EXPECT_EQ(result.value.configApiKey, c.expected.configApiKey) << c.why;
  }
}

TEST_F(LoadConfig, ReportsTheReadersOwnText) {
  struct Case {
    const char* why;
    std::string document;
    std::string failure;
  };
  // The byte-order mark is reported by its first byte alone, 0xef. Only the failure text is
  // compared, so what the fields hold after a failure, such as the ruleset that follows the
  // mistyped model, is left open.
  const Case cases[] = {
      {"an empty file", "", "unexpected end of JSON input"},
      {"white space only", " \n\t", "unexpected end of JSON input"},
      {"a byte-order mark before the value", "\xef\xbb\xbf{}",
       "invalid character '\\xef' looking for beginning of value"},
      {"something after the value", "{} x", "invalid character 'x' after top-level value"},
      {"a number where the model belongs", R"({"model":4,"ruleset":"Chess"})",
       "\"model\" holds a number where a string belongs"},
      {"an array as the document", "[]", "the document holds an array where an object belongs"},
  };
  for (const Case& c : cases) {
    Result<Config> result = loadConfig(write(c.document));
    EXPECT_EQ(result.failure.text, c.failure) << c.why;
  }
}

TEST_F(LoadConfig, NamesTheOperationThatFailed) {
  // Changing directory allows a relative path, so the expected messages hold no random directory
  // name.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  Result<Config> missing = loadConfig("config.json");
  EXPECT_EQ(missing.failure.text, "open config.json: no such file or directory");

  // A directory can be opened for reading but not read, so the same name now gets past the open
  // and fails at the read. This has to follow the check above, which needs the name to be absent.
  fs::create_directory(dir_ / "config.json");
  Result<Config> directory = loadConfig("config.json");
  EXPECT_EQ(directory.failure.text, "read config.json: is a directory");
  EXPECT_TRUE(directory.value.Model.empty());
}

}  // namespace
}  // namespace rulechat
