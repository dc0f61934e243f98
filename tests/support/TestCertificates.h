#pragma once

// Certificates and keys for the tls: tests, made afresh by each TestCertificates: EC P-256
// keys, SHA-256 signatures, PEM files (keys unencrypted) in a temporary directory that the
// object owns and removes. Nothing is committed and nothing outlives the object.
//
//   quilltest::TestCertificates certificates;
//   options.mTLS.mCAFile = certificates.CAFile();
//   options.mTLS.mCertificateFile = certificates.Server().mCertificate;
//   options.mTLS.mPrivateKeyFile = certificates.Server().mKey;
//
// Every certificate but the expired one is valid from an hour ago for a day. Server
// certificates carry the extended key usage serverAuth, client ones clientAuth.
//
// Threads: any, once constructed; it only hands out names. The constructor throws
// std::runtime_error naming the step and OpenSSL's reason when making a file fails.

#include <string>
#include <vector>

namespace quilltest {

// One certificate's PEM file and the PEM file of its private key.
struct CertificateFiles {
  std::string mCertificate;
  std::string mKey;
};

class TestCertificates {
 public:
  // The client certificate's subject and subject alternative names, in the form a peer
  // identity gives them.
  static constexpr const char* kClientSubject = "CN=quill-test-client";
  static const std::vector<std::string>& ClientSubjectAltNames();

  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // The directory that holds every file.
  const std::string& Directory() const { return mDirectory; }

  // The CA (CN=quill-test-ca) that signs the certificates below but the OtherCA ones.
  const std::string& CAFile() const { return mCA.mCertificate; }
  // CN=localhost; DNS:localhost, IP:127.0.0.1, IP:::1.
  const CertificateFiles& Server() const { return mServer; }
  // kClientSubject; ClientSubjectAltNames().
  const CertificateFiles& Client() const { return mClient; }
  // Server's names, but valid from two days ago until yesterday.
  const CertificateFiles& ExpiredServer() const { return mExpiredServer; }
  // CN=other.test; DNS:other.test only.
  const CertificateFiles& OtherNameServer() const { return mOtherNameServer; }

  // A second CA (CN=quill-test-other-ca), which the first does not trust, nor it the first.
  const std::string& OtherCAFile() const { return mOtherCA.mCertificate; }
  // Server's names, signed by the second CA.
  const CertificateFiles& OtherCAServer() const { return mOtherCAServer; }
  // Client's names, signed by the second CA.
  const CertificateFiles& OtherCAClient() const { return mOtherCAClient; }

 private:
  std::string mDirectory;
  CertificateFiles mCA;
  CertificateFiles mServer;
  CertificateFiles mClient;
  CertificateFiles mExpiredServer;
  CertificateFiles mOtherNameServer;
  CertificateFiles mOtherCA;
  CertificateFiles mOtherCAServer;
  CertificateFiles mOtherCAClient;
};

}  // namespace quilltest
