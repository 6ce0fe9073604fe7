// Sends one file to "localhost" at 127.0.0.1:port with the helper's trust
// settings (the extra authorities of extra-ca, none without it), and prints
// "result R status S" and the events of the records logged, one per line. The
// system's trust store is what the environment (SSL_CERT_FILE, SSL_CERT_DIR)
// makes it.
//
//   UploadTrust_child port file [extra-ca]

#include "UploadChild.h"

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4)
        return 2;
    TestSupport::RecordingSink& sink = TestSupport::installRecordingSink();

    Tellan::OpsFileUpload::Endpoint endpoint;
    endpoint.host = "localhost";
    endpoint.service = argv[1];
    endpoint.addresses = {{boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoi(argv[1]))}};
    endpoint.extraCaFile = argc == 4 ? argv[3] : "";
    return UploadChild::sendAndPrint(argv[2], endpoint, sink);
}
