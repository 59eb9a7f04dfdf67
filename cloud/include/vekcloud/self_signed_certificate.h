// A certificate for 127.0.0.1 signed by its own key, made in memory when the cloud starts: a TLS
// server that no client trusts, for testing that clients refuse it.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <memory>
#include <optional>

namespace vekcloud {

struct SelfSignedCertificate {
    struct KeyDeleter {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    struct CertificateDeleter {
        void operator()(X509* certificate) const { X509_free(certificate); }
    };

    std::unique_ptr<EVP_PKEY, KeyDeleter> key;
    std::unique_ptr<X509, CertificateDeleter> certificate;

    // None when the cryptographic library fails.
    static std::optional<SelfSignedCertificate> create();
};

}  // namespace vekcloud
