/*
 * Builds a small set of test certificates with OpenSSL in a fresh temporary directory: two
 * self-signed CAs, and server and client certificates signed by one or the other. A Profile says
 * what a certificate contains; Maker::Make creates its key, has MakeCertificate fill and sign it,
 * and has WritePEM put both on disk. A CA is made before the certificates it signs, because its
 * key and certificate stay in memory as a Maker::Made and are passed on as the issuer. Check turns
 * a failed OpenSSL step into an exception, and the constructor then removes the directory before
 * it passes the exception on.
 */
#include "support/TestCertificates.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quilltest {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertificatePtr = std::unique_ptr<X509, decltype(&X509_free)>;

constexpr long kHour = 3600;
constexpr long kDay = 24 * kHour;

// What one certificate says; see the class comment for what every one shares.
struct Profile {
  // Also names the certificate in failure messages.
  const char* mCommonName;
  bool mCA;
  const char* mExtendedKeyUsage;  // nullptr for a CA
  std::string mAltNames;          // "DNS:a,IP:b"; empty for none
  // Both offsets may be negative: the expired profile runs from -2 * kDay to -kDay.
  long mNotBefore;                // seconds from now
  long mNotAfter;                 // seconds from now
};

constexpr const char* kServerNames = "DNS:localhost,IP:127.0.0.1,IP:::1";

[[noreturn]] void Fail(const std::string& step) {
  // Takes the oldest entry of this thread's OpenSSL error queue, which is the first thing that
  // went wrong.
  const unsigned long code = ERR_get_error();
  std::string reason = "no reason given";
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    reason = text;
  }
  // Drops the entries left in the queue, so that a later failure doesn't report a reason from this
  // one.
  ERR_clear_error();
  throw std::runtime_error("test certificates: " + step + ": " + reason);
}

void Check(bool ok, const std::string& step) {
  if (!ok) Fail(step);
}

KeyPtr MakeKey() {
  // The two null arguments choose OpenSSL's default library context and no property query.
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  Check(key != nullptr, "making an EC P-256 key");
  return key;
}

// `value` is in the syntax of OpenSSL's configuration files, such as "critical,CA:TRUE". No
// configuration is passed, so it cannot refer to a section of one.
void AddExtension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
  X509_EXTENSION* extension = X509V3_EXT_nconf_nid(nullptr, context, nid, value);
  Check(extension != nullptr, std::string("making the extension ") + OBJ_nid2sn(nid));
  const int added = X509_add_ext(certificate, extension, -1);
  // X509_add_ext stores a copy, so the extension is freed here in either case, before Check can
  // throw.
  X509_EXTENSION_free(extension);
  Check(added == 1, std::string("adding the extension ") + OBJ_nid2sn(nid));
}

// A certificate for `key` as `profile` says, signed by `issuer` with `issuerKey`; self-signed
// when `issuer` is null.
CertificatePtr MakeCertificate(const Profile& profile, EVP_PKEY* key, X509* issuer,
                               EVP_PKEY* issuerKey) {
  const std::string what = std::string("certificate ") + profile.mCommonName;
  CertificatePtr certificate(X509_new(), X509_free);
  Check(certificate != nullptr, what);
  X509* made = certificate.get();
  Check(X509_set_version(made, X509_VERSION_3) == 1, what + ": version");

  std::uint64_t serial = 0;
  Check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof(serial)) == 1,
        what + ": serial");
  // Shifting leaves 62 random bits and adding 1 rules out zero, so the serial lies between 1 and
  // 2^62: random 0 gives 1, all ones give 2^62.
  Check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(made), (serial >> 2) + 1) == 1,
        what + ": serial");

  Check(X509_gmtime_adj(X509_getm_notBefore(made), profile.mNotBefore) != nullptr,
        what + ": validity");
  Check(X509_gmtime_adj(X509_getm_notAfter(made), profile.mNotAfter) != nullptr,
        what + ": validity");
  Check(X509_set_pubkey(made, key) == 1, what + ": public key");

  // The name belongs to the certificate and is filled in place, so it is neither set again nor
  // freed.
  X509_NAME* subject = X509_get_subject_name(made);
  Check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(profile.mCommonName), -1,
                                   -1, 0) == 1,
        what + ": subject");
  // A self-signed certificate takes its own subject as issuer, which is why the subject must be
  // complete by now.
  Check(X509_set_issuer_name(made, issuer ? X509_get_subject_name(issuer) : subject) == 1,
        what + ": issuer");

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The context tells the extension code which certificates to derive key identifiers from; a
  // self-signed one is its own issuer. The public key has to be set before this is used.
  X509V3_set_ctx(&context, issuer ? issuer : made, made, nullptr, nullptr, 0);
  AddExtension(made, &context, NID_basic_constraints,
               profile.mCA ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExtension(made, &context, NID_key_usage,
               profile.mCA ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  // "hash" derives the identifier from the public key. Every certificate gets one, CAs included,
  // so that "keyid:always" below finds an identifier in the issuer to copy.
  AddExtension(made, &context, NID_subject_key_identifier, "hash");
  if (issuer) AddExtension(made, &context, NID_authority_key_identifier, "keyid:always");
  if (profile.mExtendedKeyUsage) {
    AddExtension(made, &context, NID_ext_key_usage, profile.mExtendedKeyUsage);
  }
  if (!profile.mAltNames.empty()) {
    AddExtension(made, &context, NID_subject_alt_name, profile.mAltNames.c_str());
  }

  // Signing comes last, since the signature covers all the fields and extensions set above.
  // X509_sign returns the signature's length, hence the test for more than zero.
  Check(X509_sign(made, issuer ? issuerKey : key, EVP_sha256()) > 0, what + ": signing");
  return certificate;
}

// Writes the certificate when there is one, else the key; the null cipher leaves the key
// unencrypted.
void WritePEM(const std::string& path, X509* certificate, EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "w"), BIO_free);
  Check(file != nullptr, "creating " + path);
  const int written = certificate ? PEM_write_bio_X509(file.get(), certificate)
                                  : PEM_write_bio_PrivateKey(file.get(), key, nullptr, nullptr, 0,
                                                             nullptr, nullptr);
  Check(written == 1, "writing " + path);
}

// Makes one certificate and its key, writes both as `name`.pem and `name`-key.pem, and keeps
// them for signing others.
class Maker {
 public:
  explicit Maker(std::string directory) : mDirectory(std::move(directory)) {}

  // The deleters are function pointers, so even the empty pointers have to name them.
  struct Made {
    KeyPtr mKey{nullptr, EVP_PKEY_free};
    CertificatePtr mCertificate{nullptr, X509_free};
    CertificateFiles mFiles;
  };

  // A null `issuer` makes a self-signed certificate. The issuer is only read during the call.
  Made Make(const std::string& name, const Profile& profile, const Made* issuer) {
    Made made;
    made.mKey = MakeKey();
    made.mCertificate =
        MakeCertificate(profile, made.mKey.get(), issuer ? issuer->mCertificate.get() : nullptr,
                        issuer ? issuer->mKey.get() : nullptr);
    made.mFiles.mCertificate = mDirectory + "/" + name + ".pem";
    made.mFiles.mKey = mDirectory + "/" + name + "-key.pem";
    WritePEM(made.mFiles.mCertificate, made.mCertificate.get(), nullptr);
    WritePEM(made.mFiles.mKey, nullptr, made.mKey.get());
    return made;
  }

 private:
  std::string mDirectory;
};

std::string MakeDirectory() {
  // mkdtemp replaces the X's in place, so after the call `pattern` holds the name of the directory
  // it created.
  std::string pattern = (std::filesystem::temp_directory_path() / "quill-tls-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(),
                            "test certificates: creating a directory like " + pattern);
  }
  return pattern;
}

}  // namespace

const std::vector<std::string>& TestCertificates::ClientSubjectAltNames() {
  static const std::vector<std::string> sNames = {"DNS:client.test", "URI:spiffe://test/client"};
  return sNames;
}

TestCertificates::TestCertificates() : mDirectory(MakeDirectory()) {
  try {
    std::string clientNames;
    for (const std::string& name : ClientSubjectAltNames()) {
      clientNames += (clientNames.empty() ? "" : ",") + name;
    }
    Maker maker(mDirectory);
    const Profile ca = {"quill-test-ca", true, nullptr, "", -kHour, kDay};
    const Profile server = {"localhost", false, "serverAuth", kServerNames, -kHour, kDay};
    const Profile client = {"quill-test-client", false, "clientAuth", clientNames, -kHour, kDay};
    const Profile expired = {"localhost", false, "serverAuth", kServerNames, -2 * kDay, -kDay};
    const Profile otherName = {"other.test", false, "serverAuth", "DNS:other.test", -kHour, kDay};
    const Profile otherCA = {"quill-test-other-ca", true, nullptr, "", -kHour, kDay};

    const Maker::Made madeCA = maker.Make("ca", ca, nullptr);
    mCA = madeCA.mFiles;
    mServer = maker.Make("server", server, &madeCA).mFiles;
    mClient = maker.Make("client", client, &madeCA).mFiles;
    mExpiredServer = maker.Make("expired-server", expired, &madeCA).mFiles;
    mOtherNameServer = maker.Make("other-name-server", otherName, &madeCA).mFiles;

    const Maker::Made madeOtherCA = maker.Make("other-ca", otherCA, nullptr);
    mOtherCA = madeOtherCA.mFiles;
    // Reuses the first CA's server profile, so the names and extended key usage match mServer
    // while the issuer differs.
    mOtherCAServer = maker.Make("other-ca-server", server, &madeOtherCA).mFiles;
    mOtherCAClient = maker.Make("other-ca-client", client, &madeOtherCA).mFiles;
  } catch (...) {
    // The destructor doesn't run for an object whose constructor threw, so the directory is
    // removed here. The error code keeps a failed removal from replacing the original exception.
    std::error_code ignored;
    std::filesystem::remove_all(mDirectory, ignored);
    throw;
  }
}

TestCertificates::~TestCertificates() {
  std::error_code ignored;  // a directory that is gone already is fine
  // The overload with an error code is used because an exception must not leave a destructor.
  std::filesystem::remove_all(mDirectory, ignored);
}

}  // namespace quilltest
