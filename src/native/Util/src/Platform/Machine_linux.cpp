/*
 * Implements the Machine facility on Linux in the shape of the Windows calls it stands for: each
 * call returns a BOOL-like or int result and leaves a Windows error number in the per-thread last
 * error. Account lookup and SID conversion work together: lookupAccountName builds a 24-byte
 * domain SID from /etc/machine-id for the computer's own name, and convertSidToStringSid renders
 * any such SID as "S-1-…" text. Buffers handed to callers (SID strings, message text, globalAlloc
 * memory) come from calloc or malloc, so globalFree and localFree release them with std::free.
 * Machine::native hands out one instance that is never destroyed.
 */
#include "Platform/Machine.h"

#include "Platform/LinuxFacts.h"
#include "Platform/Platform.h"

#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace Tellan {
namespace Platform {

namespace {

// Revision byte, sub-authority count byte, 6-byte authority, then four 32-bit sub-authorities (21
// and three numbers from the machine id): 8 + 16 = 24 bytes.
constexpr std::size_t kSidSize = 8 + 4 * 4;

// Any non-ASCII UTF-16 unit makes the names differ; otherwise letters compare case-folded and
// lengths must match, so u"Build01" equals "BUILD01".
bool sameNameIgnoringCase(const char16_t* a, const std::string& b)
{
    std::size_t i = 0;
    for (; a[i]; ++i) {
        if (i >= b.size() || a[i] > 0x7F)
            return false;
        if (asciiUpper(a[i]) != asciiUpper(b[i]))
            return false;
    }
    return i == b.size();
}

// 21 is written as the bytes 15 00 00 00.
void putLittleEndian(std::uint8_t* out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t getLittleEndian(const std::uint8_t* in)
{
    return std::uint32_t(in[0]) | std::uint32_t(in[1]) << 8 | std::uint32_t(in[2]) << 16 | std::uint32_t(in[3]) << 24;
}

// Each byte becomes one UTF-16 unit without decoding; calloc zero-fills, so the unit after the
// text is a terminator and the buffer holds at least minimumUnits. Null when allocation fails; the
// caller frees it with std::free.
char16_t* allocateUtf16(const std::string& text, std::size_t minimumUnits)
{
    const std::size_t units = std::max(text.size() + 1, minimumUnits);
    auto* out = static_cast<char16_t*>(std::calloc(units, sizeof(char16_t)));
    if (out)
        std::copy(text.begin(), text.end(), out);
    return out;
}

class LinuxMachine final : public Machine {
public:
    bool getComputerName(char16_t* buffer, std::uint32_t* size) override
    {
        // The name is widened byte by byte before being copied out.
        const std::string name = LinuxFacts::computerName();
        if (name.empty()) {
            setLastError(ERROR_FILE_NOT_FOUND_CODE);
            return false;
        }
        return copyComputerName(std::u16string(name.begin(), name.end()), buffer, size);
    }

    // The computer's own name maps to the machine's domain SID,
    // S-1-5-21-a-b-c, whose three numbers come from /etc/machine-id.
    bool lookupAccountName(const char16_t* systemName, const char16_t* accountName, void* sid, std::uint32_t* sidSize,
                           char16_t* referencedDomainName, std::uint32_t* domainSize, SidNameUse* use) override
    {
        // Parameter errors are checked first, then whether the name maps, then buffer sizes, so a
        // caller probing for sizes must already pass a mapping name.
        if (!accountName || !sidSize || !domainSize || !use) {
            setLastError(ERROR_INVALID_PARAMETER_CODE);
            return false;
        }
        const std::string computer = LinuxFacts::computerName();
        const std::string id = LinuxFacts::machineIdHex();
        // Only the local system (null or empty systemName) and only the computer's own name map; a
        // missing hostname or machine id also means no mapping.
        if ((systemName && systemName[0]) || computer.empty() || id.empty()
            || !sameNameIgnoringCase(accountName, computer)) {
            setLastError(ERROR_NONE_MAPPED_CODE);
            return false;
        }
        // For a computer named "BUILD01" this is 8: seven characters plus the terminator.
        const auto neededDomain = static_cast<std::uint32_t>(computer.size() + 1);
        // On a short buffer both sizes are set to what is needed, terminator included, and
        // ERROR_INSUFFICIENT_BUFFER is reported so the caller can retry.
        if (!sid || *sidSize < kSidSize || !referencedDomainName || *domainSize < neededDomain) {
            *sidSize = static_cast<std::uint32_t>(kSidSize);
            *domainSize = neededDomain;
            setLastError(ERROR_INSUFFICIENT_BUFFER_CODE);
            return false;
        }
        auto* bytes = static_cast<std::uint8_t*>(sid);
        // Revision 1, four sub-authorities, then the 6-byte big-endian authority 5.
        const std::uint8_t head[8] = {1, 4, 0, 0, 0, 0, 0, 5};
        std::memcpy(bytes, head, sizeof head);
        putLittleEndian(bytes + 8, 21);
        // The id is already 32 hex digits, so each 8-digit slice parses: a slice "0123abcd" gives
        // 19114957. The last 8 digits are not used.
        for (int i = 0; i < 3; ++i)
            putLittleEndian(bytes + 12 + 4 * i,
                            static_cast<std::uint32_t>(std::stoul(id.substr(8 * i, 8), nullptr, 16)));
        *sidSize = static_cast<std::uint32_t>(kSidSize);
        // On success domainSize counts characters without the terminator, 7 for "BUILD01", unlike
        // the shortage path.
        std::copy(computer.begin(), computer.end(), referencedDomainName);
        referencedDomainName[computer.size()] = 0;
        *domainSize = neededDomain - 1;
        *use = SidTypeDomain;
        setLastError(0);
        return true;
    }

    // The result is a calloc'd string the caller releases with localFree.
    bool convertSidToStringSid(const void* sid, char16_t** stringSid) override
    {
        if (!stringSid) {
            setLastError(ERROR_INVALID_PARAMETER_CODE);
            return false;
        }
        const auto* bytes = static_cast<const std::uint8_t*>(sid);
        // A null SID, a revision other than 1 or more than 15 sub-authorities is rejected before
        // any sub-authority is read.
        if (!bytes || bytes[0] != 1 || bytes[1] > 15) {
            setLastError(ERROR_INVALID_SID_CODE);
            return false;
        }
        std::uint64_t authority = 0;
        for (int i = 2; i < 8; ++i)
            authority = authority << 8 | bytes[i];
        char number[32];
        // The 6-byte authority is read big-endian and printed in decimal below 2^32, in 12-digit
        // hex above; the SID built by lookupAccountName reads "S-1-5-21-19114957-…".
        if (authority < (std::uint64_t(1) << 32))
            std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(authority));
        else
            std::snprintf(number, sizeof number, "0x%012llX", static_cast<unsigned long long>(authority));
        std::string text = std::string("S-1-") + number;
        // Sub-authorities are read little-endian, matching how lookupAccountName wrote them.
        for (int i = 0; i < bytes[1]; ++i)
            text += "-" + std::to_string(getLittleEndian(bytes + 8 + 4 * i));
        *stringSid = allocateUtf16(text, 0);
        if (!*stringSid) {
            setLastError(ERROR_NOT_ENOUGH_MEMORY_CODE);
            return false;
        }
        setLastError(0);
        return true;
    }

    void* globalAlloc(std::uint32_t flags, std::size_t bytes) override
    {
        // Moveable memory would need handles, so only fixed blocks are served.
        if (flags & GMEM_MOVEABLE) {
            setLastError(ERROR_INVALID_PARAMETER_CODE);
            return nullptr;
        }
        // A request for zero bytes still gets a one-byte block, so success always returns a
        // non-null pointer.
        void* memory = (flags & GMEM_ZEROINIT) ? std::calloc(1, std::max<std::size_t>(bytes, 1))
                                               : std::malloc(std::max<std::size_t>(bytes, 1));
        setLastError(memory ? 0u : std::uint32_t(ERROR_NOT_ENOUGH_MEMORY_CODE));
        return memory;
    }

    // Returning null is the Windows sign of success for both free calls.
    void* globalFree(void* memory) override
    {
        std::free(memory);
        return nullptr;
    }

    void* localFree(void* memory) override
    {
        std::free(memory);
        return nullptr;
    }

    // Like the Windows call, failures are returned directly rather than through the last error.
    int wsaStartup(std::uint16_t version, WsaData* data) override
    {
        if (!data)
            return WSAEFAULT_CODE;
        // The low byte is the major version; major 0 is refused. Any other request is granted at
        // most 2.2: 0x0101 stays 0x0101, 0x0302 becomes 0x0202.
        if ((version & 0xFF) < 1)
            return WSAVERNOTSUPPORTED_CODE;
        data->version = std::min<std::uint16_t>(version, 0x0202);
        data->highVersion = 0x0202;
        std::snprintf(data->description, sizeof data->description, "%s", "WinSock 2.0");
        std::snprintf(data->systemStatus, sizeof data->systemStatus, "%s", "Running");
        return 0;
    }

    int getHostName(char* name, int length) override
    {
        char host[256] = {};
        // The caller's buffer must hold the name and its terminator: "host" needs length 5.
        if (!name || length <= 0 || ::gethostname(host, sizeof host - 1) != 0
            || std::strlen(host) + 1 > static_cast<std::size_t>(length)) {
            setLastError(WSAEFAULT_CODE);
            return -1;
        }
        std::memcpy(name, host, std::strlen(host) + 1);
        setLastError(0);
        return 0;
    }

    // Reads the same per-thread slot that setLastError writes, so socket and other calls share one
    // last error.
    int wsaGetLastError() override { return static_cast<int>(getLastError()); }

    bool getVolumeInformation(const char16_t* rootPath, char16_t* volumeName, std::uint32_t volumeNameSize,
                              std::uint32_t* serialNumber, std::uint32_t* maximumComponentLength,
                              std::uint32_t* fileSystemFlags, char16_t* fileSystemName,
                              std::uint32_t fileSystemNameSize) override
    {
        // A null root path queries the current working folder.
        const QByteArray path = rootPath ? QString::fromUtf16(rootPath).toUtf8() : QByteArray(".");
        struct statvfs info = {};
        if (::statvfs(path.constData(), &info) != 0) {
            // The root path names a folder: a missing one is a path not
            // found there, where a file call would say file not found.
            setLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND_CODE : errorFromErrno(errno));
            return false;
        }
        // The file-system id stands in for the serial number Windows writes
        // when it formats a volume.
        if (serialNumber)
            *serialNumber = static_cast<std::uint32_t>(info.f_fsid & 0xFFFFFFFFu);
        // The volume name, file-system name and flags are not known here, so the flags are 0 and
        // any given name buffer receives an empty string.
        if (maximumComponentLength)
            *maximumComponentLength = static_cast<std::uint32_t>(info.f_namemax);
        if (fileSystemFlags)
            *fileSystemFlags = 0;
        if (volumeName && volumeNameSize > 0)
            volumeName[0] = 0;
        if (fileSystemName && fileSystemNameSize > 0)
            fileSystemName[0] = 0;
        setLastError(0);
        return true;
    }

    bool globalMemoryStatusEx(MemoryStatusEx* status) override
    {
        // 64 is the size the caller must put in `length`, as with the Windows structure.
        if (!status || status->length != 64) {
            setLastError(ERROR_INVALID_PARAMETER_CODE);
            return false;
        }
        struct sysinfo info = {};
        if (::sysinfo(&info) != 0) {
            setLastError(errorFromErrno(errno));
            return false;
        }
        // sysinfo counts in mem_unit bytes; 0 is treated as 1.
        const std::uint64_t unit = info.mem_unit ? info.mem_unit : 1;
        status->totalPhys = std::uint64_t(info.totalram) * unit;
        // Buffer memory counts as available alongside free memory.
        status->availPhys = (std::uint64_t(info.freeram) + info.bufferram) * unit;
        // Page-file figures are physical memory plus swap.
        status->totalPageFile = status->totalPhys + std::uint64_t(info.totalswap) * unit;
        status->availPageFile = status->availPhys + std::uint64_t(info.freeswap) * unit;
        status->totalVirtual = 0x7FFE0000u; // a 32-bit process's user space
        status->availVirtual = status->totalVirtual;
        status->availExtendedVirtual = 0;
        // Percentage in use: 8 GiB total with 2 GiB available gives 100 - 25 = 75; 0 when the
        // total is unknown.
        status->memoryLoad =
            status->totalPhys ? static_cast<std::uint32_t>(100 - status->availPhys * 100 / status->totalPhys) : 0;
        setLastError(0);
        return true;
    }

    void getNativeSystemInfo(NativeSystemInfo* info) override
    {
        if (!info)
            return;
        info->processorArchitecture = LinuxFacts::processorArchitecture();
        info->pageSize = static_cast<std::uint32_t>(::sysconf(_SC_PAGESIZE));
        // An error (-1) or zero from sysconf still reports one processor.
        info->numberOfProcessors = static_cast<std::uint32_t>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    }

    std::uint32_t formatMessage(std::uint32_t flags, std::uint32_t messageId, std::uint32_t languageId,
                                char16_t** buffer, std::uint32_t minimumSize) override
    {
        // Only the allocate-from-system form is served; anything else is ERROR_INVALID_PARAMETER
        // before *buffer is touched.
        if (!buffer || !(flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) || !(flags & FORMAT_MESSAGE_FROM_SYSTEM)) {
            setLastError(ERROR_INVALID_PARAMETER_CODE);
            return 0;
        }
        *buffer = nullptr;
        // Only the three accepted language ids pass; any other is ERROR_RESOURCE_LANG_NOT_FOUND.
        if (languageId != 0 && languageId != LANGUAGE_NEUTRAL_DEFAULT && languageId != 0x0409) {
            setLastError(ERROR_RESOURCE_LANG_NOT_FOUND_CODE);
            return 0;
        }
        const char* text = errorMessageText(messageId);
        if (!text) {
            setLastError(ERROR_MR_MID_NOT_FOUND_CODE);
            return 0;
        }
        *buffer = allocateUtf16(text, minimumSize);
        if (!*buffer) {
            setLastError(ERROR_NOT_ENOUGH_MEMORY_CODE);
            return 0;
        }
        setLastError(0);
        // The count excludes the terminator.
        return static_cast<std::uint32_t>(std::strlen(text));
    }
};

} // namespace

Machine& Machine::native() { return immortal<LinuxMachine>(); }

} // namespace Platform
} // namespace Tellan
