// The key file: all or nothing, with its three messages.
#include "install/keys.h"
#include "install_test_util.h"

namespace {

// Counts up from `first`, so a word's value tells its position: words(1) is "1,2,...,64" and
// words(1001) ends in 1064.
std::string words(uint32_t first, int count = 64) {
  std::string s;
  for (int i = 0; i < count; i++) s += (i ? "," : "") + std::to_string(first + i);
  return s;
}
// A syntactically valid key whose numbers are recognisable.
std::string key(const std::string& word_count = "64", uint32_t base = 1, int modulus_words = 64) {
  // The stated word count and the number of modulus words are set apart, so a test can make them
  // disagree. By default the modulus holds 1 to 64 and the second array 1001 to 1064, which shows
  // at once if the loader mixes up the arrays or shifts a word.
  return "{" + word_count + ",0xdeadbeef,{" + words(base, modulus_words) + "},{" + words(base + 1000) + "}}";
}

class KeysTest : public InstallTest {
 protected:
  // Starts at -1, a count no load gives, so a 0 after a failed load proves that the loader wrote
  // it.
  int count_ = -1;
  VerifierKey* load(const std::string& text) {
    fake_write_file("/res/keys", text);
    screen_events().clear();
    return load_public_keys(&count_);
  }
};

TEST_F(KeysTest, ValidFiles) {
  const struct {
    const char* what;
    std::string text;
    int keys;
  } cases[] = {
      {"one key", key(), 1},
      {"spaces everywhere", " { 64 , 0xdeadbeef , {" + words(1) + "} ,\t{ " + words(1001) + " } }\n\n", 1},
      {"two keys over two lines", key() + ",\n" + key("64", 7), 2},
      {"hex word count", key("0x40"), 1},
      {"last key without closing braces", key().substr(0, key().size() - 2), 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    VerifierKey* keys = load(c.text);
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(count_, c.keys);
    // The first and last word of each array are enough to catch a shift, since the words are
    // consecutive.
    EXPECT_EQ(keys[0].word_count, 64u);
    EXPECT_EQ(keys[0].n0_inverse, 0xdeadbeefu);
    EXPECT_EQ(keys[0].modulus[0], 1u);
    EXPECT_EQ(keys[0].modulus[63], 64u);
    EXPECT_EQ(keys[0].r_squared[0], 1001u);
    EXPECT_EQ(keys[0].r_squared[63], 1064u);
    if (c.keys == 2) EXPECT_EQ(keys[1].modulus[0], 7u);
    EXPECT_EQ(screen_text(), "");
    free(keys);
  }
}

TEST_F(KeysTest, AnyFlawDiscardsEveryKey) {
  std::string bad_number = key();
  // The first ",5," is in the modulus, so the fifth word becomes "x" and the word count stays
  // right.
  bad_number.replace(bad_number.find(",5,"), 3, ",x,");
  const struct {
    const char* what;
    std::string text;
    std::string message;
  } cases[] = {
      {"empty", "", ""},
      {"white space only", " \n\t", ""},
      {"32 words", key("32"), "E:key length (32) does not match expected size\n"},
      {"128 words", key("128"), "E:key length (128) does not match expected size\n"},
      {"octal 040 is 32", key("040"), "E:key length (32) does not match expected size\n"},
      {"65 modulus words", key("64", 1, 65), ""},
      {"63 modulus words", key("64", 1, 63), ""},
      {"trailing comma", key() + ",", ""},
      {"second key has a bad number", key() + "," + bad_number, ""},
      {"junk between keys", key() + " ;" + key(), "E:unexpected character between keys\n"},
      {"no 0x prefix", "{64,deadbeef,{" + words(1) + "},{" + words(1) + "}}", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A null result and a zero count are wanted even where the first key of the text is good.
    EXPECT_EQ(load(c.text), nullptr);
    EXPECT_EQ(count_, 0);
    EXPECT_EQ(screen_text(), c.message);
  }
}

TEST_F(KeysTest, MissingFile) {
  // SetUp() gave this test a fresh fake system and nothing writes /res/keys, so opening it fails.
  EXPECT_EQ(load_public_keys(&count_), nullptr);
  EXPECT_EQ(count_, 0);
  EXPECT_EQ(screen_text(), "E:opening /res/keys: No such file or directory\n");
}

}  // namespace
