/*
 * Checks the generated test certificates directly with OpenSSL, without the transport, so that a
 * failing TLS test can be told from bad test data. Small helpers load PEM files, compare a
 * certificate with its key and run chain verification, and the tests compare the results with
 * fixed verdicts and names. OpenSSL objects are held in smart pointers with their matching free
 * functions, so early returns and failed assertions release them. The last test covers the
 * lifetime of the directory that holds the files.
 */
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using quilltest::CertificateFiles;
using quilltest::TestCertificates;

using CertificatePtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Returns null if the file can't be opened or holds no readable certificate, so callers must test
// the result before use. The caller owns the certificate.
CertificatePtr ReadCertificate(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "r"), BIO_free);
  X509* certificate = file ? PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr) : nullptr;
  return CertificatePtr(certificate, X509_free);
}

// False also when either file is missing or unreadable. X509_check_private_key compares the public
// key in the certificate with that of the private key and returns 1 on a match.
bool KeyMatches(const CertificateFiles& files) {
  const CertificatePtr certificate = ReadCertificate(files.mCertificate);
  std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(files.mKey.c_str(), "r"), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      file ? PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr) : nullptr,
      EVP_PKEY_free);
  return certificate && key && X509_check_private_key(certificate.get(), key.get()) == 1;
}

// X509_verify_cert's verdict on `certificate` against `caFile` alone, for `purpose`.
int Verify(const std::string& caFile, const std::string& certificate, int purpose) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  // -1 stands for a set-up that failed. The verdicts in the table are X509_V_OK, which is 0, or
  // positive codes, so the two can't be confused.
  if (!store || X509_STORE_load_file(store.get(), caFile.c_str()) != 1) return -1;
  const CertificatePtr leaf = ReadCertificate(certificate);
  // Declared after the store and the leaf so that it is freed before them, as it refers to both.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                          X509_STORE_CTX_free);
  // The null last argument passes no intermediate certificates, so the chain can be built only
  // from the leaf and the CA file. The purpose makes verification check that the certificate may
  // be used as a server or as a client.
  if (!leaf || !context ||
      X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), nullptr) != 1 ||
      X509_STORE_CTX_set_purpose(context.get(), purpose) != 1) {
    return -1;
  }
  // The return value isn't needed: the context keeps the error code, which is X509_V_OK after
  // success and tells the failures apart.
  X509_verify_cert(context.get());
  return X509_STORE_CTX_get_error(context.get());
}

class TestCertificatesTest : public ::testing::Test {
 protected:
  // The fixture is built anew for each test, so each one works on its own freshly generated files.
  TestCertificates mCertificates;
};

// Each chain verifies against its own CA for its own use, and only there: the expired one
// fails for its dates, a CA's certificates fail against the other CA, and server and client
// certificates are not interchangeable. Every key file holds its certificate's key.
TEST_F(TestCertificatesTest, ChainsVerifyAgainstTheirOwnCAOnly) {
  const TestCertificates& c = mCertificates;
  const struct {
    const char* mName;
    const std::string& mCAFile;
    const CertificateFiles& mFiles;
    int mPurpose;
    int mVerdict;
  } kCases[] = {
      {"Server", c.CAFile(), c.Server(), X509_PURPOSE_SSL_SERVER, X509_V_OK},
      {"Client", c.CAFile(), c.Client(), X509_PURPOSE_SSL_CLIENT, X509_V_OK},
      {"OtherNameServer", c.CAFile(), c.OtherNameServer(), X509_PURPOSE_SSL_SERVER, X509_V_OK},
      {"OtherCAServer", c.OtherCAFile(), c.OtherCAServer(), X509_PURPOSE_SSL_SERVER, X509_V_OK},
      {"OtherCAClient", c.OtherCAFile(), c.OtherCAClient(), X509_PURPOSE_SSL_CLIENT, X509_V_OK},
      {"Expired", c.CAFile(), c.ExpiredServer(), X509_PURPOSE_SSL_SERVER,
       X509_V_ERR_CERT_HAS_EXPIRED},
      {"OtherCAServerAgainstCA", c.CAFile(), c.OtherCAServer(), X509_PURPOSE_SSL_SERVER,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"OtherCAClientAgainstCA", c.CAFile(), c.OtherCAClient(), X509_PURPOSE_SSL_CLIENT,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"ServerAgainstOtherCA", c.OtherCAFile(), c.Server(), X509_PURPOSE_SSL_SERVER,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"ServerAsClient", c.CAFile(), c.Server(), X509_PURPOSE_SSL_CLIENT,
       X509_V_ERR_INVALID_PURPOSE},
      {"ClientAsServer", c.CAFile(), c.Client(), X509_PURPOSE_SSL_SERVER,
       X509_V_ERR_INVALID_PURPOSE},
  };
  for (const auto& testCase : kCases) {
    SCOPED_TRACE(testCase.mName);
    // For example, the server certificate checked for client use has a good chain and matching CA,
    // yet must give X509_V_ERR_INVALID_PURPOSE. Comparing exact codes keeps a case from passing on
    // the wrong error.
    EXPECT_EQ(Verify(testCase.mCAFile, testCase.mFiles.mCertificate, testCase.mPurpose),
              testCase.mVerdict);
    EXPECT_TRUE(KeyMatches(testCase.mFiles));
  }
}

// The names a TLS client checks: the server certificates answer for localhost and both
// loopback addresses, the other-name one for other.test only; the client certificate carries
// the subject and alternative names the header promises.
TEST_F(TestCertificatesTest, CertificatesCarryTheirNames) {
  const CertificatePtr server = ReadCertificate(mCertificates.Server().mCertificate);
  const CertificatePtr otherName = ReadCertificate(mCertificates.OtherNameServer().mCertificate);
  const CertificatePtr client = ReadCertificate(mCertificates.Client().mCertificate);
  ASSERT_TRUE(server && otherName && client);

  // These checks return 1 for a match, 0 for a mismatch and a negative number for an error, so
  // expecting exactly 0 below doesn't take an error for a mismatch. A name length of 0 tells
  // OpenSSL to measure the string itself.
  EXPECT_EQ(X509_check_host(server.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(server.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(server.get(), "::1", 0), 1);
  EXPECT_EQ(X509_check_host(server.get(), "other.test", 0, 0, nullptr), 0);
  EXPECT_EQ(X509_check_host(otherName.get(), "other.test", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(otherName.get(), "localhost", 0, 0, nullptr), 0);
  EXPECT_EQ(X509_check_ip_asc(otherName.get(), "127.0.0.1", 0), 0);

  std::unique_ptr<BIO, decltype(&BIO_free)> text(BIO_new(BIO_s_mem()), BIO_free);
  ASSERT_TRUE(text);
  // RFC 2253 form lists the parts of the name in reverse of their stored order, joined by commas,
  // and the expected subject has to be written the same way.
  X509_NAME_print_ex(text.get(), X509_get_subject_name(client.get()), 0, XN_FLAG_RFC2253);
  char* bytes = nullptr;
  // The pointer leads into the BIO's own buffer, which isn't zero-terminated: the length is
  // needed, and the BIO must outlive the copy below.
  const long length = BIO_get_mem_data(text.get(), &bytes);
  EXPECT_EQ(std::string(bytes, static_cast<std::size_t>(length)), TestCertificates::kClientSubject);

  std::vector<std::string> altNames;
  // X509_get_ext_d2i returns a decoded copy that the caller must free, or null if the extension is
  // absent, which the assertion catches before the loop.
  const std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> names(
      static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(client.get(), NID_subject_alt_name, nullptr, nullptr)),
      GENERAL_NAMES_free);
  ASSERT_TRUE(names);
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    // The d.ia5 member may be read for these two types, while others, such as IP addresses, keep
    // their value in another member of the union. Such a name gets a placeholder, so the
    // comparison fails and shows its type.
    if (name->type != GEN_DNS && name->type != GEN_URI) {
      altNames.emplace_back("a name of type " + std::to_string(name->type));
      continue;
    }
    const ASN1_IA5STRING* value = name->d.ia5;
    // A DNS entry other.test would become "DNS:other.test". The vectors are compared element by
    // element, so the order in the certificate counts too.
    altNames.push_back((name->type == GEN_DNS ? "DNS:" : "URI:") +
                       std::string(reinterpret_cast<const char*>(value->data),
                                   static_cast<std::size_t>(value->length)));
  }
  EXPECT_EQ(altNames, TestCertificates::ClientSubjectAltNames());
}

TEST(TestCertificatesLifetimeTest, DirectoryGoesWithTheObject) {
  std::string directory;
  {
    const TestCertificates certificates;
    // The path is copied out because the object is gone when it is checked. Finding a key file
    // first shows that the directory did exist, so its later absence proves removal.
    directory = certificates.Directory();
    EXPECT_TRUE(std::filesystem::is_regular_file(certificates.Server().mKey));
  }
  EXPECT_FALSE(std::filesystem::exists(directory));
}

}  // namespace
