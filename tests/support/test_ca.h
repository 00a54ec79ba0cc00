#pragma once
// A certificate authority made at test time (OpenSSL, Linux only): a fresh P-256 key and a
// self-signed CA certificate, and leaf certificates it signs for the local HTTPS server.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct TestLeaf {
  X509Ptr cert;
  PkeyPtr key;
};

class TestCa {
 public:
  TestCa();
  // A server certificate for the DNS names and IP address texts, valid from a day ago for a week.
  TestLeaf issue(const std::vector<std::string>& dnsNames,
                 const std::vector<std::string>& ips) const;
  // The CA certificate in PEM form, for a trust file (SSL_CERT_FILE).
  std::string certPem() const;

 private:
  PkeyPtr key_;
  X509Ptr cert_;
};
