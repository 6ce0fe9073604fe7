#include "VykReporter.h"

#include "FileSystem/FileSystemUtility.h"
#include "Foundation/ProductConstants.h"
#include "Logging/Log.h"
#include "LongPath/LongPath.h"
#include "Storage/Storage.h"

#include <QDir>
#include <QFileInfo>
#include <QRegExp>

#include <cstring>
#include <string>

namespace Tellan {

namespace {

// Never destroyed: a pool thread may still run while exit-time destructors do.
struct ReporterConstants {
    static QString withoutSpaces(QString name) { return name.remove(QLatin1Char(' '), Qt::CaseSensitive); }

    const QString productPrefix = withoutSpaces(QString::fromUtf8(Constants::productName));
    const QString formerPrefix = withoutSpaces(QStringLiteral("Zorvik Brellin"));
    const QRegExp helperLogPattern{
        QStringLiteral("^(%1|%2)(Helper)-v.*-([0-9]){6}-([0-9]){6}\\.log$").arg(productPrefix, formerPrefix),
        Qt::CaseSensitive, QRegExp::RegExp};
    const QRegExp productLogPattern{
        QStringLiteral("^(%1|%2)(Installer|Migrator|-browser|-renderer|){0,1}-v.*-([0-9]){6}-([0-9]){6}\\.log$")
            .arg(productPrefix, formerPrefix),
        Qt::CaseSensitive, QRegExp::RegExp};
    const QRegExp crashDumpPattern{QStringLiteral(".*\\.dmp"), Qt::CaseSensitive, QRegExp::RegExp};
    const QString uploadedFolder = QStringLiteral("uploaded");
    const QString discardedFolder = QStringLiteral("discarded");
};

const ReporterConstants& constants()
{
    static const ReporterConstants* const c = new ReporterConstants();
    return *c;
}

// A name that begins with a dot is an ordinary name where these files come
// from, so hidden files are listed too.
QFileInfoList filesOf(const QString& folder)
{
    return QDir(folder).entryInfoList(QDir::Files | QDir::Hidden, QDir::NoSort);
}

// The `name` field shows the whole path: the name would begin after the
// path's last backslash, and a Qt path has none. Its UTF-8 bytes go one
// character per byte, so that the log line carries them unchanged.
QString nameField(const QString& path) { return QString::fromLatin1(path.toUtf8()); }
QString nameField(const boost::filesystem::path& path) { return QString::fromLatin1(path.string().c_str()); }

// The n-th other name of a file's kind: the mark goes before the part of
// the name that its pattern ties down (a log's "-yymmdd-HHMMSS.log", a
// dump's ".dmp"), so that a pass takes the file up as it would have taken
// it up under its own name.
std::string otherNameOfKind(const std::string& name, int n)
{
    const ReporterConstants& c = constants();
    const QString text = QString::fromUtf8(name.data(), int(name.size()));
    int end = text.lastIndexOf(QLatin1Char('.'));
    if (c.productLogPattern.exactMatch(text) || c.helperLogPattern.exactMatch(text))
        end = text.size() - int(std::strlen("-yymmdd-HHMMSS.log"));
    else if (c.crashDumpPattern.exactMatch(text))
        end = text.size() - int(std::strlen(".dmp"));
    if (end < 0)
        end = text.size();
    return (text.left(end) + QStringLiteral("-kept%1").arg(n) + text.mid(end)).toUtf8().toStdString();
}

} // namespace

VykReporter::VykReporter() : VykReporter(OpsFileUploader::Options()) {}

VykReporter::VykReporter(const OpsFileUploader::Options& options)
    : QObject(nullptr), uploader_(new OpsFileUploader(nullptr, options)), reportTimer_(new QTimer(this))
{
    connect(uploader_.get(), &OpsFileUploader::uploadSuccess, this, &VykReporter::uploadSuccess, Qt::AutoConnection);
    connect(uploader_.get(), &OpsFileUploader::uploadFailure, this, &VykReporter::uploadFailure, Qt::AutoConnection);
    connect(reportTimer_, &QTimer::timeout, this, &VykReporter::timerUpdate, Qt::AutoConnection);
    timerUpdate();
}

VykReporter::~VykReporter() = default;

void VykReporter::start() { reportTimer_->start(reportPeriodMilliseconds); }

void VykReporter::stop() { reportTimer_->stop(); }

void VykReporter::timerUpdate()
{
    uploader_->passStamps().beginPass();
    // A removal that ended before it was done (a process killed, a power
    // loss) left its file aside: first it gets a name this pass takes up.
    // A name aside without the file's own name tells nothing of its kind:
    // in Logs it may be any log, and pruning takes it in time; in the crash
    // reports it is a dump, which nothing else would ever take.
    restoreLeftAside(Storage::logsDirectory(), nullptr);
    restoreLeftAside(Storage::crashReportsDirectory(), ".dmp");
    const boost::filesystem::path logs = LongPath::fromText(Storage::logsDirectory());
    FileSystemUtility::deleteOldestFilesByCount(logs, logsFolderFileLimit);
    FileSystemUtility::deleteOldestFilesBySize(logs, logsFolderByteLimit);
    uploadLogFiles();
    uploadCrashDumps();
}

void VykReporter::uploadLogFiles()
{
    const ReporterConstants& c = constants();
    for (const QFileInfo& fileInfo : filesOf(Storage::logsDirectory())) {
        const QString name = fileInfo.fileName();
        const QString path = fileInfo.absoluteFilePath();
        const bool product = c.productLogPattern.exactMatch(name);
        const bool helper = c.helperLogPattern.exactMatch(name);
        Platform::FileStamp stamp;
        if ((product || helper) && !lookAt(path, stamp))
            continue;
        if (helper) {
            removeUnlessBeingWritten(path, stamp);
        } else if (product && stamp.valid) {
            if (stamp.size > 0) {
                TLOG(TRACE, "VykReporter") << "fileInfo.fileName () = " << name << " << UPLOADING >>";
                uploader_->uploadLogFile(path);
            } else {
                TLOG(TRACE, "VykReporter") << "fileInfo.fileName () = " << name << " << DELETING EMPTY >>";
                removeUnlessBeingWritten(path, stamp);
            }
        } else {
            TLOG_EVENT(INFO, "VykReporter", "skippingLogFile", {"filename", name});
        }
    }
}

void VykReporter::uploadCrashDumps()
{
    const ReporterConstants& c = constants();
    for (const QFileInfo& fileInfo : filesOf(Storage::crashReportsDirectory())) {
        const QString path = fileInfo.absoluteFilePath();
        Platform::FileStamp stamp;
        if (c.crashDumpPattern.exactMatch(fileInfo.fileName()) && lookAt(path, stamp) && stamp.valid)
            uploader_->uploadCrashDump(path);
    }
}

void VykReporter::uploadDiagnosticReports() {}

bool VykReporter::lookAt(const QString& path, Platform::FileStamp& stamp)
{
    stamp = LongPath::stampOf(LongPath::fromText(path));
    // The product folders hold no links of their own: one is neither
    // followed, sent nor deleted.
    if (stamp.symbolicLink()) {
        TLOG_EVENT(WARNING, "VykReporter", "symbolicLinkSkipped", {"name", nameField(path)});
        return false;
    }
    if (stamp.valid)
        uploader_->passStamps().record(path, stamp);
    return true;
}

void VykReporter::restoreLeftAside(const QString& folder, const char* namelessExtension)
{
    for (const QFileInfo& fileInfo : filesOf(folder)) {
        const LongPath::Restored restored = LongPath::restoreLeftAside(LongPath::fromText(fileInfo.absoluteFilePath()),
                                                                       otherNameOfKind, namelessExtension);
        if (restored.now.empty())
            continue;
        recordKept(nameField(restored.own), LongPath::keptBecause(LongPath::Removal::Interrupted),
                   restored.now == restored.own ? boost::filesystem::path() : restored.now);
    }
}

void VykReporter::removeUnlessBeingWritten(const QString& path, const Platform::FileStamp& stamp)
{
    // A file that its writer still has open is left alone, as where these
    // files come from it could not be deleted; so is one that changed since
    // it was looked at.
    const LongPath::RemovalResult result = LongPath::removeIfUnchanged(
        LongPath::fromText(path), stamp, uploader_->passStamps().previous(path), otherNameOfKind);
    if (result.removal == LongPath::Removal::Removed || result.removal == LongPath::Removal::Missing)
        return;
    // Every pass meets a file that cannot be deleted again: once is enough.
    if (result.removal == LongPath::Removal::Failed && result.movedTo.empty() && !failureTold_.insert(path).second)
        return;
    recordKept(nameField(path), LongPath::keptBecause(result.removal), result.movedTo);
}

bool VykReporter::removeFinishedFile(const QString& filePath)
{
    // Deleted under the queue's hold, which it kept since the upload began,
    // so that no other helper sends the file again before it is gone; and
    // only if it is still the file that was sent, unchanged and unwritten.
    FileInUse hold = uploader_->takeHold(filePath);
    const LongPath::RemovalResult result = LongPath::removeIfUnchanged(
        LongPath::fromText(filePath), hold, uploader_->passStamps().previous(filePath), otherNameOfKind);
    switch (result.removal) {
    case LongPath::Removal::Removed: return true;
    case LongPath::Removal::Missing: return false;
    case LongPath::Removal::Failed:
        // Still failed, but the log says where the file is now.
        if (!result.movedTo.empty())
            recordKept(nameField(filePath), LongPath::keptBecause(result.removal), result.movedTo);
        return false;
    default: break;
    }
    // Kept for the next pass, which sends it whole; a file that took the
    // name is left to that pass too.
    recordKept(nameField(filePath), LongPath::keptBecause(result.removal), result.movedTo);
    return true;
}

void VykReporter::recordKept(const QString& name, const char* reason, const boost::filesystem::path& movedTo)
{
    if (movedTo.empty())
        TLOG_EVENT(WARNING, "VykReporter", "logFileKept", {"name", name}, {"reason", reason});
    else
        TLOG_EVENT(WARNING, "VykReporter", "logFileKept", {"keptAs", nameField(movedTo)}, {"name", name},
                   {"reason", reason});
}

QString VykReporter::archiveFile(const QString&, const QString&) { return QString(); }

void VykReporter::uploadSuccess(const QString& filePath)
{
    TLOG_EVENT(INFO, "VykReporter", "logUploadSuccess", {"name", nameField(filePath)});
    archiveFile(filePath, constants().uploadedFolder);
    if (!removeFinishedFile(filePath))
        TLOG_EVENT(ERROR, "VykReporter", "logFileDeletionError", {"name", nameField(filePath)});
}

void VykReporter::uploadFailure(const QString& filePath, int error, int code)
{
    if (OpsFileUploader::endsInDeletion(code)) {
        const QString archivePath = archiveFile(filePath, constants().discardedFolder);
        TLOG_EVENT(INFO, "VykReporter", "LogFileDiscarded", {"archivePath", archivePath});
        if (!removeFinishedFile(filePath))
            TLOG_EVENT(ERROR, "VykReporter", "logFileDeletionError", {"name", nameField(filePath)});
    }
    TLOG_EVENT(ERROR, "VykReporter", "LogUploadFailed", {"error", error}, {"httpCode", code},
               {"name", nameField(filePath)});
}

} // namespace Tellan
