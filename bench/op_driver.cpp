// One folder operation on its own, for counting what it asks of the system (`strace -c -f`)
// or the instructions it runs (`valgrind --tool=callgrind`) without a benchmark around it.
//
//   fk_op_driver make DIR N   a tree of N files of 4 KiB in folders of 100, and a vault for it
//   fk_op_driver lock DIR     lock_folder with wiping
//   fk_op_driver lock-kept DIR   lock_folder without wiping
//   fk_op_driver open DIR     unlock_folder with the vault's password
//
// The vault's password check is made cheap (scrypt N = 2^10), so that what is counted is the
// folder operation. Two counts with different N, subtracted, give the cost of one file.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fk_core/folder.h"
#include "fk_core/platform/platform.h"
#include "fk_core/vault.h"
#include "fk_core/vault_store.h"

namespace pf = fk::platform;

namespace {

const char* const PASSWORD = "driver-Password-1";

void make_tree(const std::string& root, int files) {
  std::vector<uint8_t> buf(4096);
  pf::make_dir(root);
  for (int i = 0; i < files; ++i) {
    const std::string dir = root + "/d" + std::to_string(i / 100);
    pf::make_dir(dir);
    for (size_t k = 0; k < buf.size(); ++k) buf[k] = static_cast<uint8_t>(k * 31 + i);
    pf::File f = pf::create_file(dir + "/f" + std::to_string(i) + ".dat");
    f.write(buf.data(), buf.size());
    f.close();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fk_op_driver make DIR N | lock DIR | lock-kept DIR | open DIR\n");
    return 2;
  }
  const std::string what = argv[1], dir = argv[2];
  try {
    if (what == "make" && argc > 3) {
      make_tree(dir, std::atoi(argv[3]));
      (void)fk::create_vault(dir, PASSWORD, fk::ScryptParams{1024, 8, 1});
      return 0;
    }
    const fk::VaultRecord v = fk::load_vault(dir);
    if (what == "lock" || what == "lock-kept") {
      fk::LockOptions o;
      o.wipe = what == "lock";
      const fk::LockResult r = fk::lock_folder(dir, v, o);
      std::printf("locked %zu files, %zu errors, state %s\n", static_cast<size_t>(r.files),
                  r.errors.size(), state_name(r.state));
      return r.errors.empty() ? 0 : 1;
    }
    if (what == "open") {
      const fk::OpenResult r = fk::unlock_folder(dir, v, fk::unlock_password(v, PASSWORD));
      std::printf("opened %zu files, %zu errors\n", static_cast<size_t>(r.files),
                  r.errors.size());
      return r.errors.empty() ? 0 : 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "unknown command %s\n", what.c_str());
  return 2;
}
