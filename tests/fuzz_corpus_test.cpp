// The seed corpus of the fuzz targets as ordinary tests: every file of tests/fuzz_corpus is fed
// to its target's check, which must find nothing and give the outcome that expected.tsv records
// for it (the error kind and its text, or what was read).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "fk_core/errors.h"
#include "fk_core/platform/platform.h"
#include "fuzz/checks.h"
#include "fuzz/sandbox.h"

namespace {

namespace fs = std::filesystem;
using fk::fuzz::Finding;

const fs::path CORPUS = FK_CORPUS_DIR;

// "target/file" -> outcome as printable() writes it, from expected.tsv (tab-separated).
std::map<std::string, std::string> expected() {
  std::map<std::string, std::string> out;
  std::ifstream in(CORPUS / "expected.tsv");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) {
      ADD_FAILURE() << "a line without a tab in expected.tsv: " << line;
      continue;
    }
    const std::string outcome = line.substr(tab + 1);
    out[line.substr(0, tab)] = outcome;
  }
  return out;
}

fk::Bytes read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return fk::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The guard the checks rely on: while armed, a write outside the throw-away folder is refused
// and reported, also when it goes through a link inside the folder; writes inside go ahead.
TEST(WriteGuard, RefusesAndReportsWritesOutsideTheThrowAwayFolder) {
  const std::string root = fk::fuzz::sandbox_root();
  char tmpl[] = "/tmp/fk-guard-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string outside = tmpl;
  const std::string run = fk::fuzz::fresh_run_dir();
  fs::create_directory_symlink(outside, run + "/link");
  std::vector<std::string> refused;
  {
    fk::fuzz::Armed guard;
    EXPECT_THROW(fk::platform::create_file(outside + "/f"), fk::OsError);
    EXPECT_THROW(fk::platform::make_dir(run + "/link/d"), fk::OsError);
    EXPECT_THROW(fk::platform::set_times(outside, 1, 1), fk::OsError);
    fk::platform::File inside = fk::platform::create_file(run + "/f");
    inside.write("x", 1);
    inside.close();
    EXPECT_THROW(fk::platform::replace(run + "/f", outside + "/moved"), fk::OsError);
    fk::platform::make_dir(run + "/d");
    // Calls on one name in an open folder, as the core's folder walks make them: a folder
    // reached through the link, and a link at the name itself, lead outside.
    const int via_link = ::open((run + "/link").c_str(), O_RDONLY | O_DIRECTORY);
    const int in_run = ::open(run.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(via_link, 0);
    ASSERT_GE(in_run, 0);
    ::symlink((outside + "/t").c_str(), (run + "/ln").c_str());
    EXPECT_EQ(::mkdirat(via_link, "d", 0700), -1);
    EXPECT_EQ(::openat(in_run, "ln", O_WRONLY | O_CREAT, 0600), -1);
    const int fine = ::openat(in_run, "g", O_WRONLY | O_CREAT, 0600);
    EXPECT_GE(fine, 0);
    EXPECT_EQ(::mkdirat(in_run, "e", 0700), 0);
    for (int fd : {via_link, in_run, fine}) ::close(fd);
    refused = fk::fuzz::take_refused_writes();
  }
  EXPECT_EQ(refused.size(), 6u);
  for (const auto& r : refused) EXPECT_NE(r.find(outside), std::string::npos) << r;
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(fs::is_directory(run + "/d"));
  EXPECT_TRUE(fs::exists(run + "/f"));
  EXPECT_TRUE(fk::fuzz::take_refused_writes().empty());
  fs::remove_all(outside);
}

class FuzzCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(FuzzCorpus, EveryCaseGivesItsRecordedOutcome) {
  const std::string target = GetParam();
  const fk::fuzz::Check check = fk::fuzz::find_target(target);
  ASSERT_NE(check, nullptr);
  const auto table = expected();
  std::set<std::string> listed;
  for (const auto& [key, outcome] : table)
    if (key.rfind(target + "/", 0) == 0) listed.insert(key);
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(CORPUS / target)) {
    const std::string key = target + "/" + e.path().filename().string();
    files.insert(key);
    auto it = table.find(key);
    if (it == table.end()) {
      ADD_FAILURE() << key << " has no line in expected.tsv";
      continue;
    }
    try {
      EXPECT_EQ(fk::fuzz::printable(check(read(e.path()))), it->second) << key;
    } catch (const Finding& f) {
      ADD_FAILURE() << key << ": " << f.what();
    }
  }
  EXPECT_GT(files.size(), 5u) << "the corpus of " << target << " is missing";
  for (const auto& key : listed) EXPECT_TRUE(files.count(key)) << key << " is listed but missing";
}

std::string target_name(const ::testing::TestParamInfo<std::string>& param) { return param.param; }

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus,
                         ::testing::Values("entry_sealed", "entry_raw", "vault", "pin", "keyfile",
                                           "settings", "recorded_path", "base64"),
                         target_name);

}  // namespace
