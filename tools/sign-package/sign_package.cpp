// sign-package: signs an update package so that the device installs it.
//
//   sign-package input.zip private-key.pem output.zip
//
// The signature covers every byte of the archive up to and including the
// end record's central-directory offset; it is stored in the archive
// comment, followed by a 6-byte footer (signature start from the end,
// 0xFF 0xFF, comment size), and the end record's comment length is set to
// match. The archive must not carry a comment already.
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "rsa_key.h"
#include "../help.h"

namespace {

const size_t EOCD_SIZE = 22;
const size_t SIGNATURE_SIZE = 256;
const size_t FOOTER_SIZE = 6;
const char EOCD_MARKER[] = "PK\x05\x06";
const char LOCAL_MARKER[] = "PK\x03\x04";

bool read_file(const char* path, std::string* out) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) {
    perror(path);
    return false;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out->append(buf, n);
  bool ok = !ferror(f);
  fclose(f);
  if (!ok) perror(path);
  return ok;
}

// Refuses what the device could not verify or what signing would break.
bool check_archive(const char* path, const std::string& zip) {
  if (zip.size() < EOCD_SIZE || zip.compare(0, 4, LOCAL_MARKER) != 0 || zip.rfind(EOCD_MARKER) == std::string::npos) {
    fprintf(stderr, "%s: not a zip archive\n", path);
    return false;
  }
  size_t end = zip.size() - EOCD_SIZE;
  if (zip.rfind(EOCD_MARKER) != end || zip[end + 20] != 0 || zip[end + 21] != 0) {
    fprintf(stderr, "%s: the archive already carries a comment (or is signed); sign the plain archive\n", path);
    return false;
  }
  return true;
}

bool sign(EVP_PKEY* key, const std::string& data, unsigned char* signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t length = SIGNATURE_SIZE;
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx, signature, &length, (const unsigned char*)data.data(), data.size()) == 1 &&
            length == SIGNATURE_SIZE;
  EVP_MD_CTX_free(ctx);
  return ok;
}

void put16(std::string& s, size_t v) {
  s += char(v & 0xff);
  s += char((v >> 8) & 0xff);
}

}  // namespace

int main(int argc, char** argv) {
  const char usage[] =
      "usage: sign-package input.zip private-key.pem output.zip\n"
      "Signs an update package (a zip archive without a comment) with an RSA key\n"
      "of 2048 bits with exponent 3; the signature goes into the archive comment.\n";
  int status = usage_status(argc, argv, usage, argc == 4);
  if (status >= 0) return status;
  std::string zip;
  if (!read_file(argv[1], &zip) || !check_archive(argv[1], zip)) return 1;
  EVP_PKEY* key = load_device_key(argv[2], true);
  if (key == nullptr) return 1;

  // Everything but the end record's comment length is signed.
  std::string signed_part = zip.substr(0, zip.size() - 2);
  unsigned char signature[SIGNATURE_SIZE];
  bool ok = sign(key, signed_part, signature);
  EVP_PKEY_free(key);
  if (!ok) {
    fprintf(stderr, "%s: signing failed\n", argv[2]);
    return 1;
  }
  std::string comment((const char*)signature, SIGNATURE_SIZE);
  put16(comment, SIGNATURE_SIZE + FOOTER_SIZE);  // signature start, from the end
  comment += "\xff\xff";
  put16(comment, SIGNATURE_SIZE + FOOTER_SIZE);  // comment size
  // The device refuses a second end marker after the end record.
  if (comment.find(EOCD_MARKER) != std::string::npos) {
    fprintf(stderr, "%s: the signature happens to contain the end-record marker; change the archive and sign again\n",
            argv[1]);
    return 1;
  }
  std::string out = signed_part;
  put16(out, comment.size());
  out += comment;
  FILE* f = fopen(argv[3], "wb");
  if (f == nullptr || fwrite(out.data(), 1, out.size(), f) != out.size() || fclose(f) != 0) {
    perror(argv[3]);
    return 1;
  }
  return 0;
}
