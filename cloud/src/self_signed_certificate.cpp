#include "vekcloud/self_signed_certificate.h"

#include <openssl/ec.h>
#include <openssl/x509v3.h>

namespace vekcloud {

std::optional<SelfSignedCertificate> SelfSignedCertificate::create() {
    SelfSignedCertificate made;
    // An elliptic-curve key is made in microseconds, where an RSA key would slow every start.
    made.key.reset(EVP_EC_gen("P-256"));
    made.certificate.reset(X509_new());
    if (!made.key || !made.certificate) {
        return std::nullopt;
    }
    X509* certificate = made.certificate.get();
    X509_NAME* name = X509_get_subject_name(certificate);
    const auto commonName = reinterpret_cast<const unsigned char*>("127.0.0.1");
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is both subject and issuer for the extension context, as it is self-signed.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* alternativeName =
        X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
    // Version value 2 means X.509 v3, which subjectAltName needs. The && chain stops at the first
    // failing call. The issuer is copied from the subject only after the CN is added.
    const bool built = X509_set_version(certificate, 2) == 1 &&
                       ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1) == 1 &&
                       X509_gmtime_adj(X509_getm_notBefore(certificate), -3600) != nullptr &&
                       X509_gmtime_adj(X509_getm_notAfter(certificate), 7L * 24 * 3600) != nullptr &&
                       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, commonName, -1, -1, 0) == 1 &&
                       X509_set_issuer_name(certificate, name) == 1 &&
                       X509_set_pubkey(certificate, made.key.get()) == 1 && alternativeName != nullptr &&
                       X509_add_ext(certificate, alternativeName, -1) == 1 &&
                       X509_sign(certificate, made.key.get(), EVP_sha256()) > 0;
    // Freed on every path because X509_add_ext adds a copy. OpenSSL's free functions accept null,
    // so a failed X509V3_EXT_conf_nid is fine here too.
    X509_EXTENSION_free(alternativeName);
    if (!built) {
        return std::nullopt;
    }
    return made;
}

}  // namespace vekcloud
