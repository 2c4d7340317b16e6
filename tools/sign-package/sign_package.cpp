// sign-package: signs an update package so that the device installs it.
//
//   sign-package [--sha256] input.zip private-key.pem output.zip
//
// The signature covers every byte of the archive up to and including the
// end record's central-directory offset; it is stored in the archive
// comment, followed by a 6-byte footer (signature start from the end,
// 0xFF 0xFF, comment size), and the end record's comment length is set to
// match. The archive must not carry a comment already. The comment is the
// signature and the footer, nothing else: PKCS #1 v1.5 over SHA-256 for RSA
// keys (over SHA-1 for an RSA-2048 key with exponent 3, the key file's old
// form, unless --sha256), DER ECDSA over SHA-256 for P-256 keys.
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "device_key.h"
#include "../help.h"

namespace {

const size_t EOCD_SIZE = 22;
const size_t MAX_SIGNATURE_SIZE = 512;
// ECDSA signatures are random: one that happens to hold the end-record
// marker is made again.
const int EC_TRIES = 16;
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

bool sign(const DeviceKey& key, const std::string& data, std::string* signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[MAX_SIGNATURE_SIZE];
  size_t length = sizeof(out);
  const EVP_MD* md = key.form == KeyForm::OLD_RSA_SHA1 ? EVP_sha1() : EVP_sha256();
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, md, nullptr, key.key) == 1 &&
            EVP_DigestSign(ctx, out, &length, (const unsigned char*)data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (ok) signature->assign((const char*)out, length);
  return ok;
}

void put16(std::string& s, size_t v) {
  s += char(v & 0xff);
  s += char((v >> 8) & 0xff);
}

}  // namespace

int main(int argc, char** argv) {
  const char usage[] =
      "usage: sign-package [--sha256] input.zip private-key.pem output.zip\n"
      "Signs an update package (a zip archive without a comment); the signature goes\n"
      "into the archive comment. Keys: RSA of 2048, 3072 or 4096 bits with exponent 3\n"
      "or 65537 (PKCS #1 v1.5 over SHA-256) and ECDSA on P-256 (over SHA-256). An\n"
      "RSA-2048 key with exponent 3 signs over SHA-1, for the key file's old form,\n"
      "unless --sha256 (for its rsa-sha256 entry, make-keyfile --sha256).\n";
  bool sha256 = argc > 1 && strcmp(argv[1], "--sha256") == 0;
  int first = sha256 ? 2 : 1;
  int status = usage_status(argc, argv, usage, argc - first == 3);
  if (status >= 0) return status;
  const char* input = argv[first];
  const char* key_path = argv[first + 1];
  const char* output = argv[first + 2];
  std::string zip;
  if (!read_file(input, &zip) || !check_archive(input, zip)) return 1;
  DeviceKey key;
  if (!load_device_key(key_path, true, sha256, &key)) return 1;

  // Everything but the end record's comment length is signed.
  std::string signed_part = zip.substr(0, zip.size() - 2);
  std::string comment;
  bool signed_ok = false, marker = false;
  for (int tries = key.form == KeyForm::EC_P256_SHA256 ? EC_TRIES : 1; tries > 0; tries--) {
    std::string signature;
    signed_ok = sign(key, signed_part, &signature);
    if (!signed_ok) break;
    comment = signature;
    put16(comment, signature.size() + FOOTER_SIZE);  // signature start, from the end
    comment += "\xff\xff";
    put16(comment, signature.size() + FOOTER_SIZE);  // comment size
    // The device refuses a second end marker after the end record.
    marker = comment.find(EOCD_MARKER) != std::string::npos;
    if (!marker) break;
  }
  EVP_PKEY_free(key.key);
  if (!signed_ok) {
    fprintf(stderr, "%s: signing failed\n", key_path);
    return 1;
  }
  if (marker) {
    fprintf(stderr, "%s: the signature happens to contain the end-record marker; change the archive and sign again\n",
            input);
    return 1;
  }
  std::string out = signed_part;
  put16(out, comment.size());
  out += comment;
  FILE* f = fopen(output, "wb");
  if (f == nullptr || fwrite(out.data(), 1, out.size(), f) != out.size() || fclose(f) != 0) {
    perror(output);
    return 1;
  }
  fprintf(stderr, "sign-package: %s signed with %s (%zu-byte signature)\n", output, key.description.c_str(),
          comment.size() - FOOTER_SIZE);
  return 0;
}
