/*
 * Checks the three providers through the calls the user-interface library makes: the file provider
 * against a scratch folder and archive, the string provider against a parsed table, the settings
 * provider against a live variable store. Copies handed out go back through the same provider's
 * free operation, as the library has to do. Outputs are preset to recognizable values, such as
 * pointer 1 and size 77, to show that a failed call leaves them alone. The last test runs a second
 * thread against the settings provider while stores are bound, unbound and deleted.
 */
#include "app/ui_providers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/allocation_limit.h"
#include "tests/support/scoped_current_dir.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/utf16_text.h"

TRELVAN_ALLOCATION_LIMIT_OPERATORS

namespace Trelvan {
namespace {

using testing_support::PutFile;
using testing_support::Utf16Le;
using testing_support::WithMark;
using testing_support::WriteArchive;

// ui/skin.xml exists both loose and in the archive with different contents, so the result shows
// which one wins; ui/packed.png exists only in the archive. The provider is given no folder, so
// the test makes the scratch folder the current one.
TEST(FileProviderTest, LoadsLooseThenPackedCopies) {
  testing_support::ScratchDir dir;
  ASSERT_TRUE(PutFile(dir.path(), "ui/skin.xml", "loose skin"));
  ASSERT_TRUE(PutFile(dir.path(), "ui/empty.txt", ""));
  ASSERT_TRUE(WriteArchive(dir.Path("patch.yav"), {{"ui/skin.xml", "packed skin"},
                                                   {"ui/packed.png", std::string("\0\1\2", 3)}}));
  testing_support::ScopedCurrentDir here(dir.path());

  IUIFileProvider* provider = CreateFileProvider();
  ASSERT_NE(provider, nullptr);
  EXPECT_TRUE(provider->initialize());
  struct Case {
    const char* name;
    bool found;
    std::string contents;
  };
  // The empty file is found with size 0, unlike the missing one, which fails. The packed contents
  // begin with a zero byte, so the comparison has to go by the returned size and not by a
  // terminator.
  const Case cases[] = {
      {"ui\\skin.xml", true, "loose skin"},
      {"ui\\packed.png", true, std::string("\0\1\2", 3)},
      {"ui\\empty.txt", true, ""},
      {"ui\\missing.txt", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t* data = reinterpret_cast<uint8_t*>(1);
    uint32_t size = 77;
    ASSERT_EQ(provider->loadFile(c.name, &data, &size), c.found);
    if (!c.found) {
      EXPECT_EQ(data, reinterpret_cast<uint8_t*>(1));
      EXPECT_EQ(size, 77u);
      continue;
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), c.contents);
    provider->freeFile(data);
  }

  // Without somewhere to put the result nothing is loaded.
  uint8_t* data = nullptr;
  uint32_t size = 0;
  EXPECT_FALSE(provider->loadFile("ui\\skin.xml", &data, nullptr));
  EXPECT_FALSE(provider->loadFile("ui\\skin.xml", nullptr, &size));
  EXPECT_FALSE(provider->loadFile(nullptr, &data, &size));
  // None of the three refused calls stored a copy here, so there is nothing to free.
  EXPECT_EQ(data, nullptr);
  provider->freeFile(nullptr);
  provider->release();
}

// The library may ask for any file: one too big to copy once read fails
// that request alone.
TEST(FileProviderTest, FileTooBigToCopyFailsThatRequest) {
  testing_support::ScratchDir dir;
  // 2 << 20 is 2 MiB, twice the 1 MiB (1 << 20) limit set below.
  ASSERT_TRUE(PutFile(dir.path(), "ui/movie.bin", std::string(2 << 20, 'm')));
  testing_support::ScopedCurrentDir here(dir.path());
  // FileProvider's destructor is private, so the deleter calls release; it also runs when an
  // ASSERT leaves the test early.
  std::unique_ptr<IUIFileProvider, void (*)(IUIFileProvider*)> provider(
      CreateFileProvider(), [](IUIFileProvider* p) { p->release(); });
  uint8_t* data = reinterpret_cast<uint8_t*>(1);
  uint32_t size = 77;
  {
    // The read goes through; the copy for the library does not.
    testing_support::ScopedAllocationLimit limit(1 << 20, 1);
    EXPECT_FALSE(provider->loadFile("ui\\movie.bin", &data, &size));
    EXPECT_EQ(limit.refused(), 1);
  }
  EXPECT_EQ(data, reinterpret_cast<uint8_t*>(1));
  EXPECT_EQ(size, 77u);
  // The same request succeeds once the limit is gone, so the failure did not spoil the provider.
  ASSERT_TRUE(provider->loadFile("ui\\movie.bin", &data, &size));
  EXPECT_EQ(size, 2u << 20);
  provider->freeFile(data);
}

TEST(StringProviderTest, TextsByNameSurviveRelease) {
  StringTable table;
  std::string file =
      Utf16Le(WithMark(u"str_ok\tD'accord\r\nSTR_CANCEL\t\u00c9chap\nSkinTitle\tLumira\n"));
  ASSERT_TRUE(table.parse(reinterpret_cast<const uint8_t*>(file.data()), file.size()));
  StringProvider provider(&table);
  EXPECT_TRUE(provider.initialize());
  provider.release();  // the provider stays usable
  struct Case {
    const char* key;
    const char* text;
  };
  // The STR_ keys are found whatever their case: str_ok in the table answers to STR_OK. The two
  // UTF-8 bytes of the accented capital are split from "chap" because a hex escape takes in every
  // hex digit that follows, and c is one.
  const Case cases[] = {
      {"STR_OK", "D'accord"},
      {"Str_Cancel",
       "\xc3\x89"
       "chap"},
      {"SkinTitle", "Lumira"},
      {"skintitle", "UNKSTR"},  // other keys match exactly
      {"STR_NOT_A_KEY", "UNKSTR"},
      {"", "UNKSTR"},
      {nullptr, "UNKSTR"},
  };
  for (const Case& c : cases) {
    char* text = provider.getString(c.key);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.text) << (c.key ? c.key : "(null)");
    provider.freeString(text);
  }
}

// Takes one store through the unbound, bound and unbound-again states. Case in names does not
// count: a variable set as Client.Setting.Sound is found as CLIENT.SETTING.SOUND.
TEST(SettingsProviderTest, ReadsAndWritesTheBoundStore) {
  std::unique_ptr<PatchClient::iVariableStore> store(PatchClient::CreateVariableStore());
  store->set(u"Client.Setting.Sound", u"on");
  store->set(u"client.empty", u"");
  SettingsProvider provider;

  // Unbound: nothing to read or write.
  EXPECT_EQ(provider.getValue("client.setting.sound"), nullptr);
  char* key = nullptr;
  char* value = nullptr;
  EXPECT_FALSE(provider.enumerate(0, &key, &value));
  provider.setValue("client.dropped", "1");
  EXPECT_TRUE(store->get(u"client.dropped").IsEmpty());

  provider.bind(store.get());
  char* sound = provider.getValue("CLIENT.SETTING.SOUND");
  EXPECT_STREQ(sound, "on");
  provider.free(sound);
  // An empty text and an absent name both read as null here; enumerate tells them apart, giving ""
  // for client.empty below.
  EXPECT_EQ(provider.getValue("client.empty"), nullptr);
  EXPECT_EQ(provider.getValue("client.absent"), nullptr);
  EXPECT_EQ(provider.getValue(nullptr), nullptr);

  provider.setValue("client.setting.Volume",
                    "\xc3\xa9"
                    "lev\xc3\xa9");
  EXPECT_EQ(store->get(u"client.setting.volume"), WideString(u"\u00e9lev\u00e9"));
  provider.setValue("client.setting.sound", nullptr);
  EXPECT_EQ(provider.getValue("client.setting.sound"), nullptr);
  // The three are client.empty, client.setting.sound and client.setting.volume: writing null kept
  // the sound variable, and neither the dropped write nor the reads of absent names added one.
  EXPECT_EQ(store->count(), 3);

  // In the store's order, names lower-cased; a variable set from null has
  // no value.
  const struct {
    const char* key;
    const char* value;
  } expected[] = {
      {"client.empty", ""},
      {"client.setting.sound", nullptr},
      {"client.setting.volume",
       "\xc3\xa9"
       "lev\xc3\xa9"},
  };
  for (uint32_t i = 0; i < 3; ++i) {
    key = value = nullptr;
    ASSERT_TRUE(provider.enumerate(i, &key, &value));
    EXPECT_STREQ(key, expected[i].key);
    if (expected[i].value == nullptr) {
      EXPECT_EQ(value, nullptr);
    } else {
      EXPECT_STREQ(value, expected[i].value);
    }
    provider.free(key);
    // At index 1 the value is null, so this also covers handing null to free.
    provider.free(value);
  }
  // Index 3 is one past the last of the three variables.
  key = value = reinterpret_cast<char*>(1);
  EXPECT_FALSE(provider.enumerate(3, &key, &value));
  EXPECT_EQ(key, reinterpret_cast<char*>(1));
  ASSERT_TRUE(provider.enumerate(0, nullptr, nullptr));

  // Once unbound the store may go; the provider no longer reaches it.
  provider.bind(nullptr);
  store.reset();
  EXPECT_EQ(provider.getValue("client.setting.volume"), nullptr);
  provider.setValue("client.setting.volume", "x");
  EXPECT_FALSE(provider.enumerate(0, &key, &value));
}

// The library may still read settings on its own thread while the
// controller shuts down: once unbound, the store can be deleted at once.
TEST(SettingsProviderTest, UnbindWaitsForCallsInProgress) {
  SettingsProvider provider;
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::thread library([&] {
    while (!stop.load()) {
      provider.setValue("client.setting.x", "1");
      // While no store is bound, getValue gives null and free is handed that null.
      provider.free(provider.getValue("client.setting.x"));
      char* key = nullptr;
      char* value = nullptr;
      if (provider.enumerate(0, &key, &value)) {
        provider.free(key);
        provider.free(value);
      }
      calls.fetch_add(1);
    }
  });
  for (int round = 0; round < 50; ++round) {
    std::unique_ptr<PatchClient::iVariableStore> store(PatchClient::CreateVariableStore());
    provider.bind(store.get());
    int seen = calls.load();
    // Waits for two more passes because the one under way may have begun before the bind. If seen
    // is 10, pass 11 may be such a one, but pass 12 ran wholly after it. The spin limit keeps a
    // stalled thread from hanging the test.
    for (int spin = 0; calls.load() < seen + 2 && spin < 10000000; ++spin) {
      std::this_thread::yield();
    }
    provider.bind(nullptr);
    // Deleted with no further wait: a library call still inside the store would touch freed
    // memory. No expectation checks this; it would show as a crash or in a memory checker.
    store.reset();
  }
  stop.store(true);
  // The thread uses the locals above by reference, so it must end before they do.
  library.join();
}

}  // namespace
}  // namespace Trelvan
