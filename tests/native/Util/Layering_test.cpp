// Every source of the library and of the programs against the layer order
// written in src/native/Util/README.md.
#include "Printers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QRegularExpression>

namespace {

const QString nativeRoot = QStringLiteral(ZORVIK_SOURCE_DIR "/src/native/");
const QString libraryRoot = nativeRoot + QStringLiteral("Util/src/");
const QStringList programs = {QStringLiteral("helper"), QStringLiteral("migrator")};

// An unreadable or missing file reads as an empty string. A missing README therefore yields no
// layers, which the first test's empty check reports, and a missing source yields no includes.
QString readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The layers of the README, lowest first: each folder or file to its number.
QMap<QString, int> layers()
{
    QMap<QString, int> out;
    // Only lines of the form "N. entries" count. For example, "3. Logging Logging/LogLine.h" gives
    // both entries layer 3. Insert replaces, so an entry listed twice keeps the later number.
    static const QRegularExpression line(QStringLiteral("^(\\d+)\\. (.+)$"), QRegularExpression::MultilineOption);
    auto it = line.globalMatch(readAll(nativeRoot + "Util/README.md"));
    while (it.hasNext()) {
        const auto match = it.next();
        for (const QString& entry : match.captured(2).split(' ', Qt::SkipEmptyParts))
            out.insert(entry, match.captured(1).toInt());
    }
    return out;
}

// Every project include ("Folder/File.h" or "File.h") of a source.
QStringList projectIncludes(const QString& path)
{
    // Only quoted includes are collected. Angle-bracket includes are seen only by the
    // portable-source test below.
    static const QRegularExpression include(QStringLiteral("^\\s*#\\s*include\\s*\"([^\"]+)\""),
                                            QRegularExpression::MultilineOption);
    QStringList out;
    auto it = include.globalMatch(readAll(path));
    while (it.hasNext())
        out << it.next().captured(1);
    return out;
}

// The sources under `root`, as paths relative to it.
QStringList sourcesUnder(const QString& root)
{
    QStringList out;
    // Generated ".h.in" templates are scanned along with headers and sources.
    QDirIterator it(root, {"*.h", "*.cpp", "*.h.in"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    return out;
}

// The sources of the library outside the platform layer and of the programs,
// as paths under src/native/.
QStringList portableSources()
{
    QStringList out;
    for (const QString& source : sourcesUnder(nativeRoot)) {
        // Platform sources are left out because they alone may reach the operating system. Sources
        // in other top-level folders that are neither the library nor a listed program are dropped
        // as well.
        const bool platform = source.startsWith(QStringLiteral("Util/src/Platform/"));
        const bool program = programs.contains(source.section('/', 0, 0));
        if ((source.startsWith(QStringLiteral("Util/src/")) && !platform) || program)
            out << source;
    }
    return out;
}

// The layer of a library file ("Folder/File.h"): its own entry, else its
// folder's; 0 when neither is listed.
int layerOf(const QMap<QString, int>& order, const QString& file)
{
    // A file's own entry overrides its folder's. With "Logging" at 3 and "Logging/LogLine.h" at 4,
    // LogLine.h is 4 and every other Logging file is 3. An unlisted file in an unlisted folder
    // gets 0, which no include check accepts.
    return order.value(file, order.value(file.section('/', 0, 0), 0));
}

} // namespace

TEST(Layering, TheOrderNamesEveryFolderOnce)
{
    const QMap<QString, int> order = layers();
    ASSERT_FALSE(order.isEmpty()) << "no layers in src/native/Util/README.md";
    // Only top-level library folders must be listed; deeper folders take their top folder's layer
    // through layerOf.
    QStringList folders = QDir(libraryRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Programs need a layer as well, because the program test compares each library include
    // against it.
    for (const QString& folder : folders + programs)
        EXPECT_GT(order.value(folder), 0) << folder.toStdString() << " has no layer";
    for (const QString& entry : order.keys())
        EXPECT_TRUE(folders.contains(entry.section('/', 0, 0)) || programs.contains(entry))
            << entry.toStdString() << " names nothing in the tree";
}

TEST(Layering, EveryLibrarySourceIncludesOnlyItsFolderAndLowerLayers)
{
    const QMap<QString, int> order = layers();
    const QStringList sources = sourcesUnder(libraryRoot);
    // The lower bound makes a wrong root or glob that finds almost nothing fail instead of passing
    // vacuously.
    ASSERT_GE(sources.size(), 80);
    for (const QString& source : sources) {
        const int layer = layerOf(order, source);
        const QString folder = source.section('/', 0, 0);
        for (const QString& include : projectIncludes(libraryRoot + source)) {
            // A same-folder include is allowed only if its layer is not above the source's. A file
            // listed above its folder can therefore include its folder's files, but they cannot
            // include it.
            const bool ownFolder = include.section('/', 0, 0) == folder && layerOf(order, include) <= layer;
            const int below = layerOf(order, include);
            // Every include must carry its folder, so a bare "File.h" fails even within one
            // folder. A cross-folder include must come from a listed, strictly lower layer, so
            // layer 0 never passes.
            EXPECT_TRUE(include.contains('/') && (ownFolder || (below > 0 && below < layer)))
                << source.toStdString() << " (layer " << layer << ") includes " << include.toStdString() << " (layer "
                << below << ")";
        }
    }
}

TEST(Layering, ProgramsIncludeTheLibraryAndTheirOwnFilesOnly)
{
    const QMap<QString, int> order = layers();
    for (const QString& program : programs) {
        const QString root = nativeRoot + program + "/";
        const QStringList sources = sourcesUnder(root);
        ASSERT_FALSE(sources.isEmpty()) << program.toStdString();
        for (const QString& source : sources)
            for (const QString& include : projectIncludes(root + source)) {
                // A library include must name a listed folder or file whose layer is strictly
                // below the program's own. A program at layer 9 may include files of layers 1 to
                // 8.
                const bool library = include.contains('/') && layerOf(order, include) > 0
                                     && layerOf(order, include) < order.value(program);
                // A bare name counts as the program's own only if that file sits directly in the
                // program's root.
                const bool own = !include.contains('/') && QFile::exists(root + include);
                EXPECT_TRUE(library || own)
                    << program.toStdString() << "/" << source.toStdString() << " includes " << include.toStdString();
            }
    }
}

// The operating system is reached through the platform layer only: what a
// portable source may not include, and the error numbers it may not test.
TEST(Layering, PortableSourcesIncludeNoSystemHeaderAndTestNoErrno)
{
    // Matches the C++ errno and signal headers, the listed POSIX headers and anything under sys/,
    // linux/, arpa/, netinet/ or net/. The multiline option anchors at each line, and only the
    // first offending include is reported.
    static const QRegularExpression systemHeader(
        QStringLiteral("^\\s*#\\s*include\\s*<((cerrno|csignal)|(unistd|fcntl|dirent|errno|signal|poll|pwd|grp|dlfcn|"
                       "spawn|netdb|ifaddrs|pthread|sched|termios|syslog)\\.h|(sys|linux|arpa|netinet|net)/[^>]+)>"),
        QRegularExpression::MultilineOption);
    // Word boundaries stop identifiers that merely contain these names from matching. The whole
    // text is searched, so a mention in a comment or string fails too.
    static const QRegularExpression errorNumber(QStringLiteral(
        "\\b(errno|E(NOENT|EXIST|ACCES|PERM|NAMETOOLONG|INTR|AGAIN|WOULDBLOCK|XDEV|BADF|NOSPC|LOOP|NOTEMPTY|INVAL|"
        "NOTDIR|ISDIR|MFILE|NFILE|BUSY|ROFS|IO|NOMEM))\\b"));
    const QStringList sources = portableSources();
    ASSERT_GE(sources.size(), 100);
    for (const QString& source : sources) {
        const QString text = readAll(nativeRoot + source);
        const auto header = systemHeader.match(text);
        EXPECT_FALSE(header.hasMatch()) << source.toStdString() << " includes " << header.captured(1).toStdString();
        const auto number = errorNumber.match(text);
        EXPECT_FALSE(number.hasMatch()) << source.toStdString() << " tests " << number.captured(1).toStdString();
    }
}
