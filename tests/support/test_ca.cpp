/*
 * Builds X.509 certificates in memory: the constructor makes a key and a CA certificate signed
 * with it, and issue() signs leaf certificates with that same key. Both take the certificate body
 * from newCert, add extensions through addExtension and sign last, because the signature covers
 * everything set before it. A failed key, extension or signature aborts the process, so callers
 * have no error to check.
 */
#include "tests/support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>

namespace {

PkeyPtr newKey() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) std::abort();
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // No configuration database is attached, so a value must be complete in itself. The certificates
  // set next are what "hash" and "keyid" are computed from.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) std::abort();
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509Ptr newCert(EVP_PKEY* subjectKey, const std::string& commonName, long serial) {
  X509Ptr cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

TestCa::TestCa() : key_(newKey()) {
  cert_ = newCert(key_.get(), "Norvane Test CA", 1);
  X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get()));
  addExtension(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // This must be in place before issue() runs: "keyid" in a leaf copies this identifier from the
  // CA.
  addExtension(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash");
  if (!X509_sign(cert_.get(), key_.get(), EVP_sha256())) std::abort();
}

TestLeaf TestCa::issue(const std::vector<std::string>& dnsNames,
                       const std::vector<std::string>& ips) const {
  // Shared by every TestCa in the process; the first leaf gets 101, clear of the CA's own 1.
  static long serial = 100;
  TestLeaf leaf{nullptr, newKey()};
  leaf.cert = newCert(leaf.key.get(), dnsNames.empty() ? "server" : dnsNames[0], ++serial);
  X509_set_issuer_name(leaf.cert.get(), X509_get_subject_name(cert_.get()));
  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "" : ",") + ("DNS:" + d);
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  addExtension(leaf.cert.get(), cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(leaf.cert.get(), cert_.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(leaf.cert.get(), cert_.get(), NID_ext_key_usage, "serverAuth");
  addExtension(leaf.cert.get(), cert_.get(), NID_authority_key_identifier, "keyid");
  if (!san.empty()) addExtension(leaf.cert.get(), cert_.get(), NID_subject_alt_name, san);
  if (!X509_sign(leaf.cert.get(), key_.get(), EVP_sha256())) std::abort();
  return leaf;
}

std::string TestCa::certPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert_.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the text is copied before BIO_free.
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}
