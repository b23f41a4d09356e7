/*
 * Builds the certificate request and the TLS-ALPN-01 validation certificate, and inspects issued
 * chains. Both builders take their subjectAltName from dnsNames() and their subject from
 * setCommonName(), and sign last, once every signed field is in place. leafInfo() and
 * leafMatches() look only at the first certificate of the PEM text, so the leaf has to come first.
 * OpenSSL objects sit in owning pointers, which lets each early return free what was built so far.
 */
#include "tls/acme_x509.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "tls/acme_keys.hpp"

namespace tc::acme {
namespace {

using Bio = Ossl<BIO, BIO_free>;
using X509Ptr = Ossl<X509, X509_free>;
using X509Req = Ossl<X509_REQ, X509_REQ_free>;
using GeneralNames = Ossl<GENERAL_NAMES, GENERAL_NAMES_free>;

// id-pe-acmeIdentifier (RFC 8737, section 6.1).
constexpr const char* kAcmeIdentifierOid = "1.3.6.1.5.5.7.1.31";
constexpr std::size_t kMaxCommonName = 64;  // ub-common-name

// Ownership moves inward step by step: gn takes over ia5, then gens takes over gn. gn is released
// only after the push succeeded, since a failed push leaves it with this function.
GeneralNames dnsNames(const std::string& name) {
  GeneralNames gens(GENERAL_NAMES_new());
  Ossl<GENERAL_NAME, GENERAL_NAME_free> gn(GENERAL_NAME_new());
  Ossl<ASN1_IA5STRING, ASN1_IA5STRING_free> ia5(ASN1_IA5STRING_new());
  if (!gens || !gn || !ia5 || ASN1_STRING_set(ia5.get(), name.data(), int(name.size())) != 1)
    return nullptr;
  GENERAL_NAME_set0_value(gn.get(), GEN_DNS, ia5.release());
  if (sk_GENERAL_NAME_push(gens.get(), gn.get()) == 0) return nullptr;
  gn.release();
  return gens;
}

// Longer names cannot be a common name; the subjectAltName carries them alone.
bool setCommonName(X509_NAME* subject, const std::string& name) {
  // A name of 64 characters still becomes the CN; one of 65 leaves the subject empty and counts as
  // success.
  if (name.size() > kMaxCommonName) return true;
  return X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                                    0) == 1;
}

// Reads one certificate and ignores what follows it; null when there is none or it does not parse.
X509Ptr parseLeaf(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::optional<std::chrono::system_clock::time_point> toTimePoint(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // Certificate times are UTC, hence timegm; mktime would shift them by the local zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

std::string makeCsrDer(EVP_PKEY* key, const std::string& name) {
  X509Req req(X509_REQ_new());
  GeneralNames gens = dnsNames(name);
  // Version 0 is how PKCS#10 encodes v1.
  if (!req || !gens || X509_REQ_set_version(req.get(), 0) != 1 ||
      !setCommonName(X509_REQ_get_subject_name(req.get()), name))
    return {};
  STACK_OF(X509_EXTENSION)* raw = nullptr;
  // raw starts out null, so this call allocates the stack; exts then frees it together with its
  // elements, as the request keeps its own encoding.
  if (X509V3_add1_i2d(&raw, NID_subject_alt_name, gens.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return {};
  std::unique_ptr<STACK_OF(X509_EXTENSION), void (*)(STACK_OF(X509_EXTENSION)*)> exts(
      raw, [](STACK_OF(X509_EXTENSION)* s) { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); });
  if (X509_REQ_add_extensions(req.get(), exts.get()) != 1 ||
      X509_REQ_set_pubkey(req.get(), key) != 1 || X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0)
    return {};
  int len = i2d_X509_REQ(req.get(), nullptr);
  if (len <= 0) return {};
  std::string der(static_cast<std::size_t>(len), '\0');
  // i2d_X509_REQ advances the pointer it is given, so it gets a copy and der keeps its start. The
  // first call above only measured the length.
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509_REQ(req.get(), &p) != len) return {};
  return der;
}

std::optional<PemPair> makeValidationCert(const std::string& name,
                                          std::string_view keyAuthorization) {
  PKey key = generateP256Key();
  X509Ptr x(X509_new());
  GeneralNames gens = dnsNames(name);
  Ossl<BIGNUM, BN_free> serial(BN_new());
  // Version 2 means X.509 v3, which extensions require. The serial has at most 127 bits, so it
  // stays positive in 16 bytes. A start one hour back tolerates a validator whose clock lags by
  // less than that. The subject must be set before it is copied as the issuer.
  if (!key || !x || !gens || !serial || X509_set_version(x.get(), 2) != 1 ||
      BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) ||
      !X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(x.get()), 7 * 24 * 3600) ||
      X509_set_pubkey(x.get(), key.get()) != 1 ||
      !setCommonName(X509_get_subject_name(x.get()), name) ||
      X509_set_issuer_name(x.get(), X509_get_subject_name(x.get())) != 1 ||
      X509_add1_ext_i2d(x.get(), NID_subject_alt_name, gens.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return std::nullopt;

  // extnValue is the DER of Authorization ::= OCTET STRING (SIZE (32)).
  std::string value = "\x04\x20" + sha256(keyAuthorization);
  // value is 34 bytes: tag 0x04, length 0x20 (32), then the digest. The ASN1_OCTET_STRING below
  // becomes the outer extnValue wrapper, so the inner header has to be part of the data.
  Ossl<ASN1_OBJECT, ASN1_OBJECT_free> oid(OBJ_txt2obj(kAcmeIdentifierOid, 1));
  Ossl<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> data(ASN1_OCTET_STRING_new());
  if (!oid || !data ||
      ASN1_OCTET_STRING_set(data.get(), reinterpret_cast<const unsigned char*>(value.data()),
                            static_cast<int>(value.size())) != 1)
    return std::nullopt;
  Ossl<X509_EXTENSION, X509_EXTENSION_free> ext(
      X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, data.get()));
  // X509_add_ext stores a copy, so ext stays owned here. Signing comes after it because the
  // signature covers the extensions.
  if (!ext || X509_add_ext(x.get(), ext.get(), -1) != 1 ||
      X509_sign(x.get(), key.get(), EVP_sha256()) <= 0)
    return std::nullopt;

  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), x.get()) != 1) return std::nullopt;
  char* pem = nullptr;
  long n = BIO_get_mem_data(bio.get(), &pem);
  // pem points into the BIO's buffer, so the text is copied while bio is alive.
  PemPair out{std::string(pem, static_cast<std::size_t>(n)), privateKeyPem(key.get())};
  if (out.keyPem.empty()) return std::nullopt;
  return out;
}

std::optional<CertInfo> leafInfo(std::string_view chainPem) {
  X509Ptr leaf = parseLeaf(chainPem);
  if (!leaf) return std::nullopt;
  auto from = toTimePoint(X509_get0_notBefore(leaf.get()));
  auto until = toTimePoint(X509_get0_notAfter(leaf.get()));
  if (!from || !until) return std::nullopt;
  return CertInfo{*from, *until};
}

bool leafMatches(std::string_view chainPem, std::string_view keyPem, const std::string& name) {
  X509Ptr leaf = parseLeaf(chainPem);
  PKey key = loadPrivateKeyPem(keyPem);
  // The key check compares public halves. With flags 0 the host check accepts wildcards, so a leaf
  // for "*.example.com" matches "a.example.com"; the CN counts only when there are no DNS names in
  // the subjectAltName.
  return leaf && key && X509_check_private_key(leaf.get(), key.get()) == 1 &&
         X509_check_host(leaf.get(), name.data(), name.size(), 0, nullptr) == 1;
}

}  // namespace tc::acme
