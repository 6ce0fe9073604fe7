// Sends one file with the default endpoint, as the helper does, on a machine
// without a services file: in a network and mount namespace of its own (as
// root), where /etc/services is empty, a private /etc/hosts names the upload
// host 127.0.0.1, and the stand-in listens at the port of the compiled-in
// service on loopback. Prints "result R status S" and the events logged, one
// per line, and writes the bytes the stand-in received to FOLDER/request.bin.
// Exits with 77, saying why on standard error, where this cannot be set up.
//
//   DefaultEndpoint_child FOLDER FILE

#include "PrivateNetwork.h"
#include "UploadChild.h"
#include "UploadStandIn.h"

#include <netdb.h>
#include <unistd.h>

#include <fstream>

namespace {

const int cannotSetUp = 77;

// "" when the machine of this process is now as the test needs it.
std::string setUp()
{
    const std::string why =
        TestSupport::enterPrivateNetwork(std::string("127.0.0.1 localhost\n127.0.0.1 ") + ZORVIK_UPLOAD_HOST + "\n");
    if (!why.empty())
        return why;
    if (::access("/etc/services", F_OK) == 0) {
        const std::string hidden = TestSupport::mountOver("/etc/services", "");
        if (!hidden.empty())
            return hidden;
    }
    if (::getservbyname("https", "tcp"))
        return "the services database still answers without /etc/services";
    return "";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const std::string folder = argv[1];
    const std::string why = setUp();
    if (!why.empty()) {
        std::cerr << why << std::endl;
        return cannotSetUp;
    }

    // Where the compiled-in service is to be reached.
    const std::string service = ZORVIK_UPLOAD_PORT;
    const StandIn::TestCertificates certificates =
        StandIn::makeTestCertificates(folder, {ZORVIK_UPLOAD_HOST}, {"127.0.0.1"});
    StandIn::Options options;
    options.certificateFile = certificates.certificateFile;
    options.privateKeyFile = certificates.privateKeyFile;
    options.port = static_cast<unsigned short>(service == "https" ? 443 : std::stoi(service));
    StandIn::Server server(options);

    // The helper's own endpoint; only the test's authority is trusted besides.
    Tellan::OpsFileUpload::Endpoint endpoint;
    endpoint.extraCaFile = certificates.caFile;
    const int sent = UploadChild::sendAndPrint(argv[2], endpoint, TestSupport::installRecordingSink());
    const auto received = server.requests();
    if (sent == 0 && !received.empty()) {
        std::ofstream file(folder + "/request.bin", std::ios::binary | std::ios::trunc);
        file << received.front().bytes;
        if (!file)
            return 4;
    }
    return sent;
}
