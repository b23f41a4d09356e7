/*
 * Checks the ACME key, signing and certificate helpers by undoing their output with separate
 * OpenSSL calls rather than with the helpers themselves. Keys go out as JWK text and are rebuilt
 * from the decoded coordinates, signatures are converted back to DER and verified, and requests
 * and certificates are parsed again to inspect their extensions. A published key with a known
 * thumbprint pins the exact text form, which a round trip alone could not do. The tests share the
 * small decoding functions at the top but no state.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "tls/acme_jws.hpp"
#include "tls/acme_keys.hpp"
#include "tls/acme_x509.hpp"

namespace tc::acme {
namespace {

// Maps the URL-safe alphabet to the standard one and pads to a multiple of four, as
// EVP_DecodeBlock needs. That function counts padding as zero bytes, so the true length is
// computed from the unpadded input: "Zm8" decodes to 3 bytes and is cut to 3 * 3 / 4 = 2. Invalid
// input gives an empty string.
std::string b64decode(std::string_view in) {
  std::string s(in);
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
  if (n < 0) return {};
  out.resize(in.size() * 3 / 4);  // unpadded input: drop the bytes the padding stood for
  return out;
}

// The ES256 key of RFC 7515, appendix A.3.
constexpr const char* kX = "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU";
constexpr const char* kY = "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0";
constexpr const char* kD = "jpsQnnGQmL-YBIffH1136cLNvLJDx4yoKuJOTOtFrAw";

// A P-256 key from its coordinates (and private scalar, when given).
PKey p256Key(const std::string& x, const std::string& y, const std::string& d = {}) {
  // 0x04 marks an uncompressed point, followed by x and y at full width. For P-256 each must be 32
  // bytes, 65 in total, so a coordinate stripped of its leading zeros makes the import fail.
  std::string point = "\x04" + x + y;
  Ossl<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> bld(OSSL_PARAM_BLD_new());
  Ossl<BIGNUM, BN_free> priv(
      d.empty() ? nullptr
                : BN_bin2bn(reinterpret_cast<const unsigned char*>(d.data()), int(d.size()),
                            nullptr));
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  if (priv) OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get());
  // The builder keeps pointers to point and priv until this call copies them, so both must outlive
  // it.
  Ossl<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Ossl<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  // Without d the key is imported as a public key, which can verify but not sign. A failed import
  // returns null, which callers check with ASSERT_TRUE.
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1)
    return nullptr;
  return PKey(key);
}

// Verifies a JWS-form (r || s) ES256 signature.
bool verifyES256(EVP_PKEY* key, std::string_view data, std::string_view sig) {
  // Two 32-byte integers, fixed width. A signature left in DER form or with a shortened r or s is
  // turned away here.
  if (sig.size() != 64) return false;
  Ossl<ECDSA_SIG, ECDSA_SIG_free> s(ECDSA_SIG_new());
  auto* raw = reinterpret_cast<const unsigned char*>(sig.data());
  // The set0 call hands both numbers to s, which frees them; they must not be freed separately.
  ECDSA_SIG_set0(s.get(), BN_bin2bn(raw, 32, nullptr), BN_bin2bn(raw + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // OpenSSL verifies ECDSA signatures in DER form, so r and s are encoded again. Because der
  // starts as null, the function allocates the buffer, which is released after the check.
  int len = i2d_ECDSA_SIG(s.get(), &der);
  Ossl<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  bool ok = EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx.get(), der, std::size_t(len),
                             reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

Ossl<X509, X509_free> parseCert(const std::string& pem) {
  Ossl<BIO, BIO_free> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  return Ossl<X509, X509_free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// A null list, which OpenSSL returns when the extension is absent, gives an empty result, so the
// comparisons in the tests fail instead of crashing. Entries of other kinds, such as IP addresses,
// are skipped.
std::vector<std::string> dnsNamesOf(const GENERAL_NAMES* gens) {
  std::vector<std::string> out;
  for (int i = 0; gens && i < sk_GENERAL_NAME_num(gens); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(gens, i);
    if (gn->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = gn->d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     std::size_t(ASN1_STRING_length(s)));
  }
  return out;
}

// Covers each remainder of the length modulo three, since no padding may appear. The bytes fb ff
// bf split into the six-bit values 62, 63, 62, 63, the two characters in which the URL-safe
// alphabet differs. Strings with zero bytes need the explicit length.
TEST(AcmeKeys, Base64url) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {std::string("\xfb\xff\xbf", 3), "-_-_"},
      {std::string("\0\0", 2), "AAA"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64url(c.in), c.out) << c.out;
}

TEST(AcmeKeys, KeyFileIsCreatedPrivateAndReused) {
  auto dir = std::filesystem::temp_directory_path() / ("acme-keys-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "account.key").string();
  std::string error;
  PKey first = loadOrCreateKeyFile(path, error);
  ASSERT_TRUE(first) << error;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared; st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  PKey again = loadOrCreateKeyFile(path, error);
  ASSERT_TRUE(again) << error;
  // Compares the public parts, which shows that the second call loaded the stored key instead of
  // generating another.
  EXPECT_EQ(EVP_PKEY_eq(first.get(), again.get()), 1);

  // A damaged key file is an error, never silently replaced (the account would be lost).
  std::filesystem::resize_file(path, 20);
  EXPECT_FALSE(loadOrCreateKeyFile(path, error));
  EXPECT_NE(error.find("account.key"), std::string::npos);
  std::filesystem::remove_all(dir);
}

// The thumbprint is a hash of the JWK text, so member order and the lack of spaces matter: the
// same key written differently would give another value.
TEST(AcmeJws, JwkAndThumbprintOfKnownKey) {
  PKey key = p256Key(b64decode(kX), b64decode(kY), b64decode(kD));
  ASSERT_TRUE(key);
  EXPECT_EQ(jwk(key.get()), std::string(R"({"crv":"P-256","kty":"EC","x":")") + kX +
                                R"(","y":")" + kY + R"("})");
  // base64url(SHA-256) of the JWK above.
  EXPECT_EQ(jwkThumbprint(key.get()), "oKIywvGUpTVTyxMQ3bwIIeQUudfr_CkLMjCE19ECD-U");
  EXPECT_EQ(keyAuthorization("tok", "thumb"), "tok.thumb");
}

TEST(AcmeJws, JwkRoundTripsToTheSameKey) {
  // Coordinates with leading zero bytes must still be 32 bytes wide; many keys cover that.
  for (int i = 0; i < 20; ++i) {
    PKey key = generateP256Key();
    std::string j = jwk(key.get());
    // Skips the quoted name, the colon and the opening quote, which is the name's length plus 4:
    // for x, the five characters "x":" are passed. The value then runs to the next quote.
    auto field = [&](std::string_view name) {
      auto at = j.find("\"" + std::string(name) + "\":\"") + name.size() + 4;
      return b64decode(j.substr(at, j.find('"', at) - at));
    };
    PKey pub = p256Key(field("x"), field("y"));
    ASSERT_TRUE(pub) << j;
    EXPECT_EQ(EVP_PKEY_eq(key.get(), pub.get()), 1) << j;
  }
  // Key types other than P-256 are represented here by RSA, for which jwk reports failure with an
  // empty string.
  PKey rsa(EVP_RSA_gen(2048));
  EXPECT_EQ(jwk(rsa.get()), "");
}

TEST(AcmeJws, SignatureVerifiesAndCoversProtectedAndPayload) {
  PKey key = generateP256Key();
  for (int i = 0; i < 10; ++i) {
    std::string data = "header." + std::to_string(i);
    auto sig = signES256(key.get(), data);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(verifyES256(key.get(), data, *sig));
    // One changed byte in the data must break the signature, otherwise the check above would prove
    // little.
    EXPECT_FALSE(verifyES256(key.get(), data + "x", *sig));
  }

  std::string prot = R"({"alg":"ES256","nonce":"n","url":"https://ca/x"})";
  auto jws = jwsSign(key.get(), prot, "");
  ASSERT_TRUE(jws);
  std::string p64 = base64url(prot);
  std::string prefix = R"({"protected":")" + p64 + R"(","payload":"","signature":")";
  ASSERT_EQ(jws->rfind(prefix, 0), 0u) << *jws;
  // The last two characters are the closing quote and brace, so what remains is the signature
  // alone.
  std::string sig64 = jws->substr(prefix.size(), jws->size() - prefix.size() - 2);
  // The signed input is both encoded parts joined by a dot. With an empty payload the dot stays,
  // and nothing follows it.
  EXPECT_TRUE(verifyES256(key.get(), p64 + ".", b64decode(sig64)));
}

TEST(AcmeX509, CsrCarriesNameAndKey) {
  PKey key = generateP256Key();
  std::string der = makeCsrDer(key.get(), "shop.test");
  ASSERT_FALSE(der.empty());
  // d2i_X509_REQ advances the pointer it is given, so it gets a separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Ossl<X509_REQ, X509_REQ_free> req(d2i_X509_REQ(nullptr, &p, long(der.size())));
  ASSERT_TRUE(req);
  EXPECT_EQ(X509_REQ_verify(req.get(), key.get()), 1);
  Ossl<EVP_PKEY, EVP_PKEY_free> pub(X509_REQ_get_pubkey(req.get()));
  EXPECT_EQ(EVP_PKEY_eq(pub.get(), key.get()), 1);
  // This returns a new stack that the caller owns along with its elements, hence pop_free below.
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  auto* gens = static_cast<GENERAL_NAMES*>(
      X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  EXPECT_EQ(dnsNamesOf(gens), std::vector<std::string>{"shop.test"});
  GENERAL_NAMES_free(gens);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);

  // A name longer than a common name may be still goes into the subjectAltName.
  std::string longName(70, 'a');
  // 75 characters in total, above the 64 that X.509 allows for a common name.
  longName += ".test";
  EXPECT_FALSE(makeCsrDer(key.get(), longName).empty());
}

TEST(AcmeX509, ValidationCertificateHasCriticalAcmeIdentifier) {
  const std::string keyAuth = "token123.thumbprint456";
  auto pair = makeValidationCert("shop.test", keyAuth);
  ASSERT_TRUE(pair);
  auto cert = parseCert(pair->certPem);
  ASSERT_TRUE(cert);

  Ossl<ASN1_OBJECT, ASN1_OBJECT_free> oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1));
  int idx = X509_get_ext_by_OBJ(cert.get(), oid.get(), -1);
  ASSERT_GE(idx, 0);
  X509_EXTENSION* ext = X509_get_ext(cert.get(), idx);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
  std::string got(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                  std::size_t(ASN1_STRING_length(value)));
  // The extension value is itself a DER octet string: tag 04, length 0x20 = 32, then the raw
  // SHA-256 digest, 34 bytes altogether.
  EXPECT_EQ(got, "\x04\x20" + sha256(keyAuth));

  auto* gens = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  EXPECT_EQ(dnsNamesOf(gens), std::vector<std::string>{"shop.test"});
  GENERAL_NAMES_free(gens);

  PKey key = loadPrivateKeyPem(pair->keyPem);
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);  // self-signed with its own key
  EXPECT_TRUE(leafMatches(pair->certPem, pair->keyPem, "shop.test"));
  EXPECT_FALSE(leafMatches(pair->certPem, pair->keyPem, "other.test"));
  // The same name with a different key: the name matches, so a refusal can come only from
  // comparing the key with the certificate.
  auto other = makeValidationCert("shop.test", keyAuth);
  EXPECT_FALSE(leafMatches(pair->certPem, other->keyPem, "shop.test"));

  auto info = leafInfo(pair->certPem);
  ASSERT_TRUE(info);
  auto now = std::chrono::system_clock::now();
  EXPECT_LT(info->notBefore, now);
  EXPECT_GT(info->notAfter, now);
  EXPECT_FALSE(leafInfo("not a certificate"));
}

}  // namespace
}  // namespace tc::acme
