/*
 * Checks ECDSA signatures over P-256: a strict DER reader takes r and s out of the signature, then
 * mbedTLS does the arithmetic. ecdsa_p256_verify parses first, loads the curve, the key's point
 * and both numbers, tests their range and only then verifies. Bad encoding or range ends as
 * SIGNATURE_MALFORMED with a reason, a well-formed signature that does not verify as
 * SIGNATURE_MISMATCH. The parsed r and s point into the caller's DER bytes, which must outlive
 * them. ec_p256_point_valid stands apart and tests a public key's point by itself.
 */
#include "install/ecdsa.h"

#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <string.h>

namespace {

const unsigned char DER_SEQUENCE = 0x30, DER_INTEGER = 0x02;
const size_t P256_BYTES = 32;

// A DER length at `*at` (inside `end`): the short form, or 0x81 and one byte
// of at least 0x80; a signature of P-256 needs no more.
bool read_length(const unsigned char** at, const unsigned char* end, const char* what, size_t* length,
                 SignatureReason* why) {
  if (*at >= end) {
    set_reason(why, "%s has no DER length", what);
    return false;
  }
  unsigned char first = *(*at)++;
  if (first < 0x80) {
    *length = first;
  } else if (first == 0x81) {
    if (*at >= end) {
      set_reason(why, "%s has no DER length", what);
      return false;
    }
    *length = *(*at)++;
    if (*length < 0x80) {
      set_reason(why, "the DER length of %s is not in its shortest form", what);
      return false;
    }
  } else {
    // 0x80 is the indefinite form, which has no length bytes, hence the 0. Otherwise the low seven
    // bits count them, so 0x82 is reported as 2.
    set_reason(why, "the DER length of %s takes %u bytes: more than a P-256 signature needs", what,
               first == 0x80 ? 0u : unsigned(first & 0x7f));
    return false;
  }
  // Compares with what is left instead of advancing first, so `*at` cannot pass `end`. On success
  // the caller may read `*length` bytes.
  if (*length > size_t(end - *at)) {
    set_reason(why, "the DER length of %s says %zu bytes, %zu follow", what, *length, size_t(end - *at));
    return false;
  }
  return true;
}

bool read_integer(const unsigned char** at, const unsigned char* end, const char* name,
                  const unsigned char** value, size_t* value_length, SignatureReason* why) {
  if (*at >= end || **at != DER_INTEGER) {
    set_reason(why, "%s is not a DER INTEGER", name);
    return false;
  }
  ++*at;
  size_t length;
  if (!read_length(at, end, name, &length, why)) return false;
  const unsigned char* p = *at;
  if (length == 0) {
    set_reason(why, "%s is an INTEGER of no bytes", name);
    return false;
  }
  if (p[0] & 0x80) {
    set_reason(why, "%s is negative", name);
    return false;
  }
  // A leading zero is needed only before a byte of 0x80 or more, which would otherwise make the
  // number negative: 00 8F is accepted, 00 7F refused. A lone 00 passes here and is refused later
  // by in_range.
  if (length > 1 && p[0] == 0 && !(p[1] & 0x80)) {
    set_reason(why, "%s has a needless leading zero", name);
    return false;
  }
  *at += length;
  if (p[0] == 0 && length > 1) {  // the sign byte
    p++;
    length--;
  }
  // Tested once the sign byte is off, so an INTEGER of 33 bytes that starts with 00 still fits.
  if (length > P256_BYTES) {
    set_reason(why, "%s has %zu bytes, more than the curve's 32", name, length);
    return false;
  }
  *value = p;
  *value_length = length;
  return true;
}

// 1 <= v < n, or a reason.
bool in_range(const mbedtls_mpi* v, const mbedtls_mpi* n, const char* name, SignatureReason* why) {
  if (mbedtls_mpi_cmp_int(v, 1) < 0) {
    set_reason(why, "%s is zero", name);
    return false;
  }
  if (mbedtls_mpi_cmp_mpi(v, n) >= 0) {
    set_reason(why, "%s is not below the curve's order", name);
    return false;
  }
  return true;
}

}  // namespace

bool ec_p256_point_valid(const unsigned char* point) {
  mbedtls_ecp_group group;
  mbedtls_ecp_point q;
  mbedtls_ecp_group_init(&group);
  mbedtls_ecp_point_init(&q);
  // The order counts: the point can be read only against a loaded group, and the curve equation
  // tested only on a point that was read. The first byte 0x04 admits the uncompressed form alone.
  bool ok = point[0] == 0x04 && mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
            mbedtls_ecp_point_read_binary(&group, &q, point, EC_P256_POINT_BYTES) == 0 &&
            mbedtls_ecp_check_pubkey(&group, &q) == 0;
  mbedtls_ecp_point_free(&q);
  mbedtls_ecp_group_free(&group);
  return ok;
}

bool ecdsa_parse_der(const unsigned char* der, size_t length, EcdsaSignature* out, SignatureReason* why) {
  const unsigned char* at = der;
  const unsigned char* end = der + length;
  if (length == 0 || *at != DER_SEQUENCE) {
    set_reason(why, "the signature is not a DER SEQUENCE");
    return false;
  }
  at++;
  size_t content;
  if (!read_length(&at, end, "the signature", &content, why)) return false;
  // read_length has already refused a length beyond the end, so a difference here means bytes
  // after the SEQUENCE.
  if (content != size_t(end - at)) {
    set_reason(why, "the DER length of the signature says %zu bytes, %zu follow", content, size_t(end - at));
    return false;
  }
  if (!read_integer(&at, end, "r", &out->r, &out->r_length, why) ||
      !read_integer(&at, end, "s", &out->s, &out->s_length, why))
    return false;
  if (at != end) {
    set_reason(why, "%zu bytes follow s in the signature", size_t(end - at));
    return false;
  }
  return true;
}

SignatureCheck ecdsa_p256_verify(const VerifierKey* key, const unsigned char* der, size_t length,
                                 const unsigned char* digest, SignatureReason* why) {
  if (key->kind != KEY_EC_P256_SHA256) return SIGNATURE_MISMATCH;
  EcdsaSignature sig;
  if (!ecdsa_parse_der(der, length, &sig, why)) return SIGNATURE_MALFORMED;
  mbedtls_ecp_group group;
  mbedtls_ecp_point q;
  mbedtls_mpi r, s;
  mbedtls_ecp_group_init(&group);
  mbedtls_ecp_point_init(&q);
  mbedtls_mpi_init(&r);
  mbedtls_mpi_init(&s);
  // Stands unless a branch below changes it, so any nonzero return from mbedtls_ecdsa_verify
  // counts as a mismatch, without a reason being set.
  SignatureCheck result = SIGNATURE_MISMATCH;
  if (mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1) != 0 ||
      mbedtls_ecp_point_read_binary(&group, &q, key->public_key, EC_P256_POINT_BYTES) != 0 ||
      mbedtls_mpi_read_binary(&r, sig.r, sig.r_length) != 0 || mbedtls_mpi_read_binary(&s, sig.s, sig.s_length) != 0) {
    set_reason(why, "out of memory for the ECDSA check");
    result = SIGNATURE_MALFORMED;
  } else if (!in_range(&r, &group.N, "r", why) || !in_range(&s, &group.N, "s", why)) {
    // Ranges are tested before verifying, so that an r or s outside 1 to n - 1 is reported with
    // its reason and not as a plain mismatch.
    result = SIGNATURE_MALFORMED;
  } else if (mbedtls_ecdsa_verify(&group, digest, 32, &q, &r, &s) == 0) {
    result = SIGNATURE_VALID;
  }
  mbedtls_mpi_free(&s);
  mbedtls_mpi_free(&r);
  mbedtls_ecp_point_free(&q);
  mbedtls_ecp_group_free(&group);
  return result;
}
