#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "computers/stores/layout_store.hpp"
#include "computers/stores/link_store.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::computers {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

const std::string kStoredFingerprint(64, 'a');
const std::string kStoredToken(32, 't');

StoredComputerLink saved_link(std::string id, std::string address = "192.168.1.20") {
  return StoredComputerLink{id, "Desk " + id, std::move(address), kStoredFingerprint, kStoredToken};
}

std::string saved_links_text(const std::vector<StoredComputerLink>& links) { return *write_computer_links_file(links); }

std::vector<std::filesystem::path> kept_aside_files(const TempDir& dir, const std::string& name) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with(name + ".corrupt-")) found.push_back(entry.path());
  }
  return found;
}

std::string links_load_error(const ComputerLinkStore& store) {
  auto error = store.load_error->lock();
  return **error ? ***error : std::string("none");
}

TEST(ComputerLinkStoreTest, LoadRefusesTheWholeFileForOneBadRecord) {
  const auto with = [](auto change) {
    std::vector<StoredComputerLink> links{saved_link("a"), saved_link("b", "fd00::2")};
    change(links.back());
    return saved_links_text(links);
  };
  const std::string invalid = kInvalidLinkRecords;
  const struct {
    const char* what;
    std::string text;
    std::string error;
  } cases[] = {
      {"five links",
       saved_links_text(
           {saved_link("a"), saved_link("b"), saved_link("c"), saved_link("d"), saved_link("e", "fe80::1")}),
       "none"},
      {"six links",
       saved_links_text(
           {saved_link("a"), saved_link("b"), saved_link("c"), saved_link("d"), saved_link("e"), saved_link("f")}),
       invalid},
      {"a token of 31 bytes", with([](auto& l) { l.token.pop_back(); }), invalid},
      {"a fingerprint of 63 bytes", with([](auto& l) { l.fingerprint.pop_back(); }), invalid},
      {"a fingerprint of 65 bytes", with([](auto& l) { l.fingerprint += "b"; }), invalid},
      {"64 arbitrary characters", with([](auto& l) { l.fingerprint = std::string(64, '~'); }), "none"},
      {"an empty id", with([](auto& l) { l.id.clear(); }), invalid},
      {"a repeated id", with([](auto& l) { l.id = "a"; }), invalid},
      {"a port", with([](auto& l) { l.address = "192.168.1.21:4180"; }), invalid},
      {"brackets", with([](auto& l) { l.address = "[fd00::2]"; }), invalid},
      {"a zone", with([](auto& l) { l.address = "fe80::1%eth0"; }), invalid},
      {"a host name", with([](auto& l) { l.address = "desk.local"; }), invalid},
      {"a short IPv4", with([](auto& l) { l.address = "10.1"; }), invalid},
      {"an empty file", "", std::string(kLinksUnreadablePrefix)},
      {"an object", "{}",
       std::string(kLinksUnreadablePrefix) + "invalid type: map, expected a sequence at line 1 column 1"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_text(dir / kComputerLinksFile, c.text);
    const auto store = load_computer_links(dir.path());
    const std::string error = links_load_error(store);
    if (c.text.empty()) {
      EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size()) << c.what << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.what;
    }
    if (error != "none") {
      EXPECT_TRUE(snapshot_computer_links(store)->empty()) << c.what;
    }
  }
}

TEST(ComputerLinkStoreTest, NoDirectoryNoFileAndATruncatedToken) {
  const auto none = load_computer_links(std::nullopt);
  EXPECT_EQ(links_load_error(none), "Configuration directory unavailable");
  EXPECT_EQ(save_computer_links(none.path, {}).error(), "configuration directory unavailable");

  TempDir dir;
  const auto empty = load_computer_links(dir.path());
  EXPECT_EQ(links_load_error(empty), "none");
  EXPECT_TRUE(list_computer_links(empty)->empty());

  // A file cut inside a token: the error does not quote what was read.
  write_text(dir / kComputerLinksFile,
             R"([{"id":"a","name":"B","address":"10.0.0.2","fingerprint":"f","token":"SECRETTOKEN)");
  const auto cut = load_computer_links(dir.path());
  const std::string error = links_load_error(cut);
  EXPECT_TRUE(error.starts_with(kLinksUnreadablePrefix)) << error;
  EXPECT_EQ(error.find("SECRET"), std::string::npos) << error;
}

TEST(ComputerLinkStoreTest, ADamagedFileBlocksUntilClearedAndIsKeptAside) {
  TempDir dir;
  write_text(dir / kComputerLinksFile, "[{\"id\": ");
  const auto store = load_computer_links(dir.path());
  const std::string error = links_load_error(store);
  ASSERT_TRUE(error.starts_with(kLinksUnreadablePrefix));
  EXPECT_EQ(list_computer_links(store).error(), error);
  EXPECT_EQ(remove_computer_link(store, "a").error(), error);
  EXPECT_EQ(read_text(dir / kComputerLinksFile), "[{\"id\": ");

  ASSERT_TRUE(clear_computer_links(store));
  EXPECT_EQ(read_text(dir / kComputerLinksFile), "[]");
  EXPECT_TRUE(list_computer_links(store)->empty());
  const auto kept = kept_aside_files(dir, kComputerLinksFile);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_text(kept[0]), "[{\"id\": ");

  // A store that read its file clears it without keeping anything aside.
  ASSERT_TRUE(clear_computer_links(store));
  EXPECT_EQ(kept_aside_files(dir, kComputerLinksFile).size(), 1u);
}

TEST(ComputerLinkStoreTest, RemovingListingAndFinding) {
  TempDir dir;
  write_text(dir / kComputerLinksFile, saved_links_text({saved_link("a"), saved_link("b")}));
  const auto store = load_computer_links(dir.path());
  ASSERT_EQ(links_load_error(store), "none");

  EXPECT_EQ(remove_computer_link(store, "zz").error(), "Linked computer not found");
  EXPECT_EQ(read_text(dir / kComputerLinksFile), saved_links_text({saved_link("a"), saved_link("b")}));

  EXPECT_EQ(find_computer_link(store, "b"), saved_link("b"));
  EXPECT_FALSE(find_computer_link(store, "B"));
  EXPECT_EQ(*layout_ids_are_linked(store, {}), true);
  EXPECT_EQ(
      *layout_ids_are_linked(store, Placements{ComputerPlacement{"a", "A", 1, 0}, ComputerPlacement{"b", "B", -1, 0}}),
      true);
  EXPECT_EQ(
      *layout_ids_are_linked(store, Placements{ComputerPlacement{"a", "A", 1, 0}, ComputerPlacement{"c", "C", -1, 0}}),
      false);

  ASSERT_TRUE(remove_computer_link(store, "a"));
  EXPECT_EQ(read_text(dir / kComputerLinksFile), saved_links_text({saved_link("b")}));
  const auto summaries = list_computer_links(store);
  ASSERT_TRUE(summaries);
  EXPECT_EQ(*summaries, (std::vector<ComputerLinkSummary>{{"b", "Desk b", "192.168.1.20", kStoredFingerprint}}));
  // Summaries leave the token out.
  const std::string text = write_computer_link_summaries(*summaries).dump();
  EXPECT_EQ(text.find(kStoredToken), std::string::npos);
  EXPECT_EQ(text,
            R"([{"id":"b","name":"Desk b","address":"192.168.1.20","fingerprint":")" + kStoredFingerprint + R"("}])");
}

TEST(ComputerLinkStoreTest, TheFileIsOwnerOnly) {
  TempDir dir;
  const auto path = dir / "config" / kComputerLinksFile;
  ASSERT_TRUE(save_computer_links(path, std::vector<StoredComputerLink>{saved_link("a")}));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(save_computer_links(std::filesystem::path(kComputerLinksFile), {}).error(), "invalid computer links path");
}

std::string layout_load_error(const ComputerLayoutStore& store) {
  auto error = store.load_error->lock();
  return **error ? ***error : std::string("none");
}

TEST(ComputerLayoutStoreTest, LoadSaveAndClear) {
  EXPECT_EQ(layout_load_error(load_computer_layout(std::nullopt)), "Configuration directory unavailable");
  EXPECT_EQ(save_computer_layout_store(load_computer_layout(std::nullopt), {}).error(),
            "Configuration directory unavailable");

  TempDir dir;
  const auto store = load_computer_layout(dir.path() / "config");
  EXPECT_EQ(layout_load_error(store), "none");
  const Placements one{ComputerPlacement{"a", "Desk", 1, 0, 1, 1, true}};
  ASSERT_TRUE(save_computer_layout_store(store, one));
  const std::string saved = read_text(dir / "config" / kComputerLayoutFile);
  EXPECT_EQ(saved,
            "{\n  \"computers\": [\n    {\n      \"id\": \"a\",\n      \"name\": \"Desk\",\n      \"x\": 1.0,\n"
            "      \"y\": 0.0,\n      \"width\": 1.0,\n      \"height\": 1.0,\n      \"enabled\": true\n    }\n  ]\n}");
  EXPECT_EQ(*get_computer_layout(store), one);
  EXPECT_EQ(*get_computer_layout(load_computer_layout(dir.path() / "config")), one);

  // An invalid layout is refused and changes nothing.
  const Placements detached{ComputerPlacement{"a", "Desk", 1.04, 0, 1, 1, true}};
  EXPECT_EQ(save_computer_layout_store(store, detached).error(),
            "Every linked computer must touch this computer or another linked computer");
  EXPECT_EQ(read_text(dir / "config" / kComputerLayoutFile), saved);
  EXPECT_EQ(*get_computer_layout(store), one);

  ASSERT_TRUE(clear_computer_layout(store));
  EXPECT_EQ(read_text(dir / "config" / kComputerLayoutFile), "{\n  \"computers\": []\n}");
  EXPECT_TRUE(get_computer_layout(store)->empty());
  EXPECT_TRUE(kept_aside_files(dir, kComputerLayoutFile).empty());
}

TEST(ComputerLayoutStoreTest, DamagedOrInvalidFilesBlockUntilCleared) {
  const struct {
    const char* what;
    std::string text;
    std::string error;
  } cases[] = {
      {"a rule broken", R"({"computers":[{"id":"a","name":"A","x":1.04,"y":0}]})",
       "Every linked computer must touch this computer or another linked computer"},
      {"a repeated key", R"({"computers":[{"id":"a","name":"A","x":1,"x":1,"y":0}]})",
       "Saved computer layout cannot be read: duplicate field `x` at line 1 column 44"},
      {"a bare array of placements", R"([{"id":"a","name":"A","x":1,"y":0}])",
       "Saved computer layout cannot be read: invalid type: map, expected a sequence at line 1 column 2"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_text(dir / kComputerLayoutFile, c.text);
    const auto store = load_computer_layout(dir.path());
    EXPECT_EQ(layout_load_error(store), c.error) << c.what;
    EXPECT_TRUE(snapshot_computer_layout(store)->empty()) << c.what;
    EXPECT_EQ(get_computer_layout(store).error(), c.error) << c.what;
    EXPECT_EQ(save_computer_layout_store(store, {}).error(), c.error) << c.what;
    EXPECT_EQ(read_text(dir / kComputerLayoutFile), c.text) << c.what;

    ASSERT_TRUE(clear_computer_layout(store)) << c.what;
    EXPECT_EQ(read_text(dir / kComputerLayoutFile), "{\n  \"computers\": []\n}");
    EXPECT_TRUE(get_computer_layout(store)->empty()) << c.what;
    const auto kept = kept_aside_files(dir, kComputerLayoutFile);
    ASSERT_EQ(kept.size(), 1u) << c.what;
    EXPECT_EQ(read_text(kept[0]), c.text) << c.what;
  }
}

TEST(ComputerStoresTest, AFailedWriteNamesWhatCouldNotBeSaved) {
  TempDir dir;
  write_text(dir / "file", "x");
  const auto config = dir.path() / "file" / "config";  // its directory can never be made
  const std::string system_text = std::make_error_code(std::errc::not_a_directory).message();
  EXPECT_EQ(save_computer_links(config / kComputerLinksFile, {}).error(),
            "failed to save computer links at " + (config / kComputerLinksFile).string() + ": " + system_text);
  ComputerLayoutStore layout;
  layout.path = config / kComputerLayoutFile;
  EXPECT_EQ(save_computer_layout_store(layout, {}).error(),
            "failed to save the computer layout at " + (config / kComputerLayoutFile).string() + ": " + system_text);
  EXPECT_EQ(clear_computer_layout(layout).error(), save_computer_layout_store(layout, {}).error());
}

TEST(ComputerStoresTest, APipeOrADeviceInPlaceOfAFileIsALoadError) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / kComputerLinksFile).c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / kComputerLayoutFile);
  // Neither load waits for a writer nor reads the device without end.
  const auto links = load_computer_links(dir.path());
  const auto layout = load_computer_layout(dir.path());
  EXPECT_EQ(links_load_error(links), std::string(kLinksUnreadablePrefix) + "not a regular file");
  EXPECT_EQ(layout_load_error(layout), std::string(kLayoutUnreadablePrefix) + "not a regular file");
  EXPECT_EQ(list_computer_links(links).error(), links_load_error(links));
  EXPECT_EQ(get_computer_layout(layout).error(), layout_load_error(layout));

  // Clearing sets them aside and writes real files.
  ASSERT_TRUE(clear_computer_links(links));
  ASSERT_TRUE(clear_computer_layout(layout));
  EXPECT_EQ(read_text(dir / kComputerLinksFile), "[]");
  EXPECT_EQ(read_text(dir / kComputerLayoutFile), "{\n  \"computers\": []\n}");
  EXPECT_EQ(kept_aside_files(dir, kComputerLinksFile).size(), 1u);
  EXPECT_EQ(kept_aside_files(dir, kComputerLayoutFile).size(), 1u);
}

}  // namespace
}  // namespace korvanet::computers

namespace korvanet::computers {
namespace {

template <class T>
void poison(Guarded<T>& lock) {
  try {
    auto held = lock.lock();
    throw std::runtime_error("left while holding the lock");
  } catch (const std::runtime_error&) {
  }
}

TEST(ComputerStoresPoisoned, EveryOperationNamesItsLockAndFindingFindsNothing) {
  TempDir dir;
  write_text(dir / kComputerLinksFile, saved_links_text({saved_link("a")}));
  const auto links = load_computer_links(dir.path());
  poison(*links.links);
  EXPECT_FALSE(find_computer_link(links, "a"));
  EXPECT_EQ(snapshot_computer_links(links).error(), "computer links lock poisoned");
  EXPECT_EQ(list_computer_links(links).error(), "computer links lock poisoned");
  EXPECT_EQ(remove_computer_link(links, "a").error(), "computer links lock poisoned");
  EXPECT_EQ(layout_ids_are_linked(links, {}).error(), "computer links lock poisoned");
  poison(*links.load_error);
  EXPECT_EQ(list_computer_links(links).error(), "computer store error lock poisoned");
  EXPECT_EQ(clear_computer_links(links).error(), "computer store error lock poisoned");
  EXPECT_EQ(read_text(dir / kComputerLinksFile), saved_links_text({saved_link("a")}));

  const auto layout = load_computer_layout(dir.path());
  poison(*layout.layout);
  EXPECT_EQ(get_computer_layout(layout).error(), "computer layout lock poisoned");
  EXPECT_EQ(clear_computer_layout(layout).error(), "computer layout lock poisoned");
  poison(*layout.load_error);
  EXPECT_EQ(save_computer_layout_store(layout, {}).error(), "computer store error lock poisoned");

  auto update = make_computer_update_lock();
  poison(*update);
  EXPECT_EQ(lock_computer_update(*update).error(), "computer update lock poisoned");
}

}  // namespace
}  // namespace korvanet::computers
