// Keys and signed packages for the installer's tests.
#include "install_test_util.h"

#include <ftw.h>
#include <stdio.h>
#include <unistd.h>

namespace {

// Adapts remove() to the callback nftw() wants. A failed remove returns nonzero, which stops the
// walk there.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

std::string g_key_dir;

void remove_key_dir() {
  // FTW_DEPTH reports a directory after its contents, so remove() finds it empty. FTW_PHYS keeps
  // the walk from following symbolic links out of the tree.
  if (!g_key_dir.empty()) nftw(g_key_dir.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

const std::string& key_dir() {
  // A non-empty g_key_dir marks the keys as made, so later calls return at once.
  if (g_key_dir.empty()) {
    char templ[] = "/tmp/installkeys.XXXXXX";
    if (mkdtemp(templ) == nullptr) abort();
    g_key_dir = templ;
    atexit(remove_key_dir);
    // The `&&` chain makes one failed key fail the whole command. Only key1 and key2 ask for
    // exponent 3, with -3.
    std::string cmd = "cd " + g_key_dir +
                      " && openssl genrsa -3 -out key1.pem 2048 2>/dev/null"
                      " && openssl genrsa -3 -out key2.pem 2048 2>/dev/null"
                      " && openssl genrsa -out key65537.pem 2048 2>/dev/null";
    if (system(cmd.c_str()) != 0) abort();
  }
  return g_key_dir;
}

std::string pkgtool() {
  const char* src = getenv("RECOVERY_SOURCE_DIR");
  return std::string(src != nullptr ? src : ".") + "/tests/install/pkgtool.py";
}

std::string key_text(const std::vector<std::string>& keys) {
  std::string cmd = "python3 " + pkgtool() + " keyfile";
  for (const std::string& k : keys) cmd += " " + key_dir() + "/" + k + ".pem";
  return run_output(cmd);
}

bool sign_package(const std::string& zip, const std::string& out, const std::string& key, int extra) {
  return run("python3 " + pkgtool() + " sign " + zip + " " + out + " " + key_dir() + "/" + key + ".pem " +
             std::to_string(extra));
}

bool write_signed_package(const std::string& path, const std::string& script, const std::string& key,
                          const std::vector<ZipItem>& more) {
  std::vector<ZipItem> items = more;
  ZipItem program{"META-INF/com/quokka/halcyon/update-binary", script};
  // Method 8 is deflate in the zip format.
  program.method = 8;
  items.push_back(program);
  // pkgtool.py runs as a host process, so both names go through fake_host_path(). The unsigned
  // copy is deleted whether or not signing worked.
  std::string unsigned_path = path + ".unsigned";
  if (!fake_write_file(unsigned_path, build_zip(items))) return false;
  bool ok = sign_package(fake_host_path(unsigned_path), fake_host_path(path), key);
  unlink(fake_host_path(unsigned_path).c_str());
  return ok;
}
