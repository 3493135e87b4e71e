// Unpacking downloaded ZIP archives: every member lands inside the target
// folder, links and devices are never made, names decode and stay unique,
// bombs and broken archives are refused. The archives are built here with
// libarchive's writer, hostile names and all.

#include "modules/project/archive_unpack.h"
#include "modules/project/view/project_actions.h"
#include "modules/project/project_folders.h"
#include "test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>
#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <sys/stat.h>

using namespace vy;

namespace {

// CharDevice has no case of its own in make_zip: it is written as a regular file and turned into a
// device afterwards by set_unix_mode.
enum class Type { File, Dir, Symlink, CharDevice };

// The tests fill this by position, so the field order matters. A row such as { "a", "b" } is a
// regular file named a that holds b.
struct Member {
    QByteArray name; // as stored in the archive
    QByteArray content = "x";
    Type type = Type::File;
    QByteArray link_target = {};
};

// The writer converts names from the thread's locale: raw bytes without the
// UTF-8 flag under "C", flagged UTF-8 under a UTF-8 locale.
class ThreadLocale {
public:
    // Changes character conversion only, and for this thread only. If the system lacks the locale,
    // newlocale returns null, the thread keeps its locale and ok() says false.
    explicit ThreadLocale(const char *name)
        : m_locale(newlocale(LC_CTYPE_MASK, name, locale_t(nullptr)))
    {
        if (m_locale != locale_t(nullptr))
            m_previous = uselocale(m_locale);
    }
    ~ThreadLocale()
    {
        if (m_locale != locale_t(nullptr)) {
            // The previous locale goes back first, because freeing one that the thread still uses
            // is undefined.
            uselocale(m_previous);
            freelocale(m_locale);
        }
    }
    bool ok() const { return m_locale != locale_t(nullptr); }

private:
    locale_t m_locale;
    locale_t m_previous = locale_t(nullptr);
};

// Write callback for libarchive: out is the byte array given to archive_write_open2, and the
// return value tells the library how many bytes were taken.
la_ssize_t append(archive *, void *out, const void *data, size_t size)
{
    static_cast<QByteArray *>(out)->append(static_cast<const char *>(data), qsizetype(size));
    return la_ssize_t(size);
}

// Gives a member in the central directory a Unix mode the writer would refuse.
void set_unix_mode(QByteArray &zip, const QByteArray &name, quint32 mode)
{
    // Walks the central directory headers by their signature; the search resumes just after the
    // four signature bytes.
    for (qsizetype at = zip.indexOf("PK\x01\x02"); at >= 0; at = zip.indexOf("PK\x01\x02", at + 4)) {
        // ZIP numbers are little-endian. In this header the name's length is at offset 28 and the
        // name itself starts at 46.
        const auto u16 = [&](qsizetype o) { return quint16(uchar(zip[at + o]) | uchar(zip[at + o + 1]) << 8); };
        if (zip.mid(at + 46, u16(28)) != name)
            continue;
        zip[at + 5] = 3; // made by Unix
        // The Unix mode sits in the upper half of the external attributes. For a character device
        // with 0644 the mode is 0x21A4, so the four bytes from offset 38 become 00 00 A4 21.
        const quint32 attributes = mode << 16;
        for (int i = 0; i < 4; ++i)
            zip[at + 38 + i] = char((attributes >> (8 * i)) & 0xff);
        return;
    }
    // Marks the running test as failed, but returns from this helper only, not from the test that
    // called it.
    QFAIL("member not found in the central directory");
}

// Makes a member declare a smaller size than it holds, in its local header
// and in the central directory.
void declare_size(QByteArray &zip, const QByteArray &name, quint32 size)
{
    // Writes the size in little-endian order: 10 becomes 0A 00 00 00.
    const auto put32 = [&](qsizetype at) {
        for (int i = 0; i < 4; ++i)
            zip[at + i] = char((size >> (8 * i)) & 0xff);
    };
    const auto u16 = [&](qsizetype at) { return quint16(uchar(zip[at]) | uchar(zip[at + 1]) << 8); };
    bool found = false;
    for (qsizetype at = zip.indexOf("PK\x03\x04"); at >= 0; at = zip.indexOf("PK\x03\x04", at + 4)) {
        // In a local header the name length is at 26, the uncompressed size at 22 and the name at
        // 30. A size of zero is left alone, since it can mean that the real size follows the data.
        if (zip.mid(at + 30, u16(at + 26)) == name && zip.mid(at + 22, 4) != QByteArray(4, '\0'))
            put32(at + 22);
    }
    for (qsizetype at = zip.indexOf("PK\x01\x02"); at >= 0; at = zip.indexOf("PK\x01\x02", at + 4)) {
        if (zip.mid(at + 46, u16(at + 28)) == name) {
            put32(at + 24);
            // Set for the central directory only, as a local header may rightly be left unchanged
            // above.
            found = true;
        }
    }
    QVERIFY2(found, "member not found in the central directory");
}

QByteArray make_zip(const QList<Member> &members, bool utf8_names = true)
{
    // Has to outlive the writer calls below, which convert the names as they go; it is restored
    // when the function returns.
    const ThreadLocale locale(utf8_names ? "C.UTF-8" : "C");
    QByteArray out;
    archive *w = archive_write_new();
    archive_write_set_format_zip(w);
    if (utf8_names)
        archive_write_set_format_option(w, "zip", "hdrcharset", "UTF-8");
    archive_write_set_bytes_in_last_block(w, 1); // no padding after the archive
    archive_write_open2(w, &out, nullptr, &append, nullptr, nullptr);
    for (const Member &m : members) {
        archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.constData());
        switch (m.type) {
        case Type::Dir:
            archive_entry_set_filetype(e, AE_IFDIR);
            archive_entry_set_perm(e, 0755);
            break;
        case Type::Symlink:
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, m.link_target.constData());
            archive_entry_set_perm(e, 0777);
            break;
        // Covers regular files and devices. The size is set before the header is written, so the
        // header can declare it.
        default:
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, 0644);
            archive_entry_set_size(e, m.content.size());
        }
        archive_write_header(w, e);
        // Folders have no data, and a link's target was already given through its entry.
        if (m.type != Type::Dir && m.type != Type::Symlink)
            archive_write_data(w, m.content.constData(), size_t(m.content.size()));
        archive_entry_free(e);
    }
    archive_write_close(w);
    archive_write_free(w);
    // Patching must wait until archive_write_close, which writes the central directory that
    // set_unix_mode edits.
    for (const Member &m : members) {
        if (m.type == Type::CharDevice)
            set_unix_mode(out, m.name, S_IFCHR | 0644);
    }
    return out;
}

// Options with the application's own functions for cleaning names and finding free ones, so the
// tests see the names a user would get. Tests add limits, reserved paths or a stop function on
// top.
UnpackOptions real_naming()
{
    UnpackOptions o;
    o.safe_name = &sanitize_filename;
    o.free_path = &project_actions::_unique_path;
    return o;
}

// Every file and link below root, relative to it, sorted.
QStringList tree(const QString &root)
{
    QStringList out;
    QDirIterator it(
        root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // isDir() follows links, so a link to a folder needs the second test to be listed. Plain
        // folders are left out, with or without contents.
        if (!it.fileInfo().isDir() || it.fileInfo().isSymLink())
            out << QDir(root).relativeFilePath(path);
    }
    // The iterator promises no order, and the callers compare whole lists.
    out.sort();
    return out;
}

} // namespace

// Lets the enum be used as a test data column.
Q_DECLARE_METATYPE(Type)

class TestArchiveUnpack : public QObject {
    Q_OBJECT

    // The archive next to (not inside) the target, both in a fresh folder.
    struct Place {
        // Deletes the archive and the target when the Place goes out of scope, so each row starts
        // from nothing.
        QTemporaryDir dir;
        QString archive() const { return dir.filePath(QStringLiteral("in.zip")); }
        QString target() const { return dir.filePath(QStringLiteral("target")); }
        // The target exists from the start, which lets tests put earlier files into it before
        // unpacking.
        Place() { QDir(dir.path()).mkdir(QStringLiteral("target")); }
        void put(const QByteArray &zip) const { vy::test::write_file(archive(), zip); }
    };

private Q_SLOTS:
    // Without this locale make_zip would quietly write its names under whatever locale the thread
    // has, and the later results would be misleading.
    void initTestCase() { QVERIFY2(ThreadLocale("C.UTF-8").ok(), "the tests need the C.UTF-8 locale"); }

    void hostileMembersStayInside_data();
    void hostileMembersStayInside();
    void namesDecode_data();
    void namesDecode();
    void nameCollisionsGetFreeNames();
    void defaultLimits_data();
    void defaultLimits();
    void sizeLimits_data();
    void sizeLimits();
    void lyingSizesAreCaughtWhileWriting();
    void brokenArchivesAreRefused_data();
    void brokenArchivesAreRefused();
    void stopTakesBackWhatWasWritten();
    void stopKeepsEarlierFiles_data();
    void stopKeepsEarlierFiles();
};

void TestArchiveUnpack::hostileMembersStayInside_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<Type>("type");
    QTest::addColumn<QByteArray>("link_target");
    QTest::addColumn<QString>("expected"); // relative to the target; empty: nothing made

    const QByteArray none;
    QTest::newRow("climbing") << QByteArray("../evil.txt") << Type::File << none << "evil.txt";
    QTest::newRow("climbing far") << QByteArray("../../../../tmp/evil.txt") << Type::File << none << "tmp/evil.txt";
    // Dot parts are dropped, not resolved: a and b both stay, giving a/b/evil.txt. Resolving them
    // would have climbed out of the target.
    QTest::newRow("climbing midway") << QByteArray("a/./../../b/evil.txt") << Type::File << none << "a/b/evil.txt";
    QTest::newRow("backslashes") << QByteArray("..\\..\\evil.txt") << Type::File << none << "evil.txt";
    QTest::newRow("absolute") << QByteArray("/abs/evil.txt") << Type::File << none << "abs/evil.txt";
    QTest::newRow("drive") << QByteArray("C:\\Windows\\evil.txt") << Type::File << none << "Windows/evil.txt";
    QTest::newRow("drive relative") << QByteArray("C:evil.txt") << Type::File << none << "evil.txt";
    // The server and share names are both dropped, as a drive letter is, which leaves the file
    // name alone.
    QTest::newRow("share") << QByteArray("\\\\server\\share\\evil.txt") << Type::File << none << "evil.txt";
    QTest::newRow("forbidden characters") << QByteArray("bad:name?.txt") << Type::File << none << "bad_name_.txt";
    // CON is reserved on Windows even with an extension, so the underscore goes on the stem.
    QTest::newRow("device name") << QByteArray("CON.txt") << Type::File << none << "CON_.txt";
    QTest::newRow("trailing dots") << QByteArray("trailing. . ") << Type::File << none << "trailing";
    QTest::newRow("control character") << QByteArray("ctl\x01name.txt") << Type::File << none << "ctl_name.txt";
    QTest::newRow("climbing folder") << QByteArray("../up/") << Type::Dir << none << "";
    // Links are skipped, whether their target is absolute or relative, and the archive as a whole
    // is still unpacked.
    QTest::newRow("link out") << QByteArray("link") << Type::Symlink << QByteArray("/etc/passwd") << "";
    QTest::newRow("link up") << QByteArray("sub/up") << Type::Symlink << QByteArray("../../..") << "";
    QTest::newRow("character device") << QByteArray("tty") << Type::CharDevice << none << "";
}

void TestArchiveUnpack::hostileMembersStayInside()
{
    QFETCH(QByteArray, name);
    QFETCH(Type, type);
    QFETCH(QByteArray, link_target);
    QFETCH(QString, expected);

    Place place;
    // The ordinary second member shows that unpacking goes on after the odd one, whether that was
    // renamed or skipped.
    place.put(make_zip({ { name, "hostile", type, link_target }, { "plain.txt", "plain" } }));
    const UnpackResult result = unpack_zip_archive(place.archive(), place.target(), real_naming());

    QStringList want { QStringLiteral("plain.txt") };
    if (!expected.isEmpty())
        want << expected;
    want.sort();
    QCOMPARE(tree(place.target()), want);
    // Nothing beside the archive and the target.
    QCOMPARE(QDir(place.dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        (QStringList { QStringLiteral("in.zip"), QStringLiteral("target") }));
    if (!expected.isEmpty()) {
        QCOMPARE(vy::test::read_file(QDir(place.target()).filePath(expected)), QByteArray("hostile"));
        // The reader hands out "\\" as "/".
        QCOMPARE(result.file_entries,
            (QStringList {
                QString::fromUtf8(name).replace(QLatin1Char('\\'), QLatin1Char('/')), QStringLiteral("plain.txt") }));
    } else {
        // A skipped member doesn't appear among the entries either.
        QCOMPARE(result.file_entries, QStringList { QStringLiteral("plain.txt") });
    }
}

void TestArchiveUnpack::namesDecode_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<bool>("utf8_flag");
    QTest::addColumn<QString>("expected");

    QTest::newRow("UTF-8 flagged") << QByteArray("Документация/Извещение №1.pdf") << true
                                   << QStringLiteral("Документация/Извещение №1.pdf");
    // Without the UTF-8 flag the bytes are read as code page 437, where 8E, 84, A0 and 81 are Ä,
    // ä, á and ü.
    QTest::newRow("code page 437") << QByteArray("\x8e\x84\xa0\x81.txt") << false << QStringLiteral("Ääáü.txt");
}

void TestArchiveUnpack::namesDecode()
{
    QFETCH(QByteArray, stored);
    QFETCH(bool, utf8_flag);
    QFETCH(QString, expected);

    Place place;
    const QByteArray zip = make_zip({ { stored, "data" } }, utf8_flag);
    // Checks the archive built for the test before the reader is tried on it. The flags take bytes
    // 6 and 7 of the local header, so bit 11 is bit 3 of byte 7, or 0x08.
    QCOMPARE(bool(uchar(zip[7]) & 0x08), utf8_flag); // the language-encoding flag, bit 11
    place.put(zip);
    const UnpackResult result = unpack_zip_archive(place.archive(), place.target(), real_naming());
    QCOMPARE(result.file_entries, QStringList { expected });
    QCOMPARE(tree(place.target()), QStringList { expected });
}

void TestArchiveUnpack::nameCollisionsGetFreeNames()
{
    Place place;
    const QDir target(place.target());
    QTemporaryDir outside;
    vy::test::write_file(target.filePath(QStringLiteral("old.txt")), "old");
    vy::test::write_file(target.filePath(QStringLiteral("_tmp.zip")), "reserved");
    // A link inside the target to a folder outside it; sub/y.txt must not be written through it.
    QVERIFY(QFile::link(outside.path(), target.filePath(QStringLiteral("sub"))));
    // The order matters. "x?y.txt" is cleaned to x_y.txt and takes that name first, so the real
    // x_y.txt has to move aside; "docs" comes first as a file, so the folder of the same name
    // can't be made.
    place.put(make_zip({ { "x?y.txt", "1" }, { "x_y.txt", "2" }, { "old.txt", "new" }, { "_tmp.zip", "member" },
        { "docs", "file" }, { "docs/x.txt", "in docs" }, { "sub/y.txt", "in sub" } }));

    UnpackOptions options = real_naming();
    // Without this entry _tmp.zip would be overwritten as old.txt is. A reserved path is kept, and
    // the member gets a free name.
    options.reserved_paths = { target.filePath(QStringLiteral("_tmp.zip")) };
    const UnpackResult result = unpack_zip_archive(place.archive(), place.target(), options);

    const auto content
        = [&](const char *relative) { return vy::test::read_file(target.filePath(QString::fromUtf8(relative))); };
    QCOMPARE(content("x_y.txt"), QByteArray("1"));
    QCOMPARE(content("x_y (2).txt"), QByteArray("2"));
    QCOMPARE(content("old.txt"), QByteArray("new")); // a file from before is overwritten
    QCOMPARE(content("_tmp.zip"), QByteArray("reserved"));
    QCOMPARE(content("_tmp (2).zip"), QByteArray("member"));
    QCOMPARE(content("docs"), QByteArray("file"));
    // When a folder's name is taken, the folder is renamed and the file inside keeps its name.
    QCOMPARE(content("docs (2)/x.txt"), QByteArray("in docs"));
    QCOMPARE(content("sub (2)/y.txt"), QByteArray("in sub")); // never through a link
    QVERIFY(QDir(outside.path()).isEmpty());
    // Seven members, seven files: no collision may swallow one.
    QCOMPARE(result.written_paths.size(), 7);
}

void TestArchiveUnpack::defaultLimits_data()
{
    QTest::addColumn<qint64>("archive");
    QTest::addColumn<qint64>("expanded");
    QTest::addColumn<bool>("refused");

    constexpr qint64 MB = 1000 * 1000;
    constexpr qint64 MiB = 1024 * 1024;
    // A hundred times 1 MB is 100 MB, which is less than the 256 MiB granted to small archives, so
    // for the first three rows the limit is 256 MiB: 200 MiB fits and one byte more than 256 MiB
    // doesn't.
    QTest::newRow("1 MB to 1 GiB") << MB << 1024 * MiB << true;
    QTest::newRow("1 MB to 200 MiB") << MB << 200 * MiB << false;
    QTest::newRow("1 MB to just past 256 MiB") << MB << 256 * MiB + 1 << true;
    QTest::newRow("50 MB to 1 GiB, 21 times") << 50 * MB << 1024 * MiB << false;
    // Shows that 2 GiB is no fixed ceiling: at 43 times its size a large archive may still pass
    // it.
    QTest::newRow("50 MB past 2 GiB, 43 times") << 50 * MB << 2048 * MiB + 1 << false;
    // A hundred times 10 MB is 1000 MB, above the 256 MiB floor, so here the ratio decides and
    // 1100 MB is too much.
    QTest::newRow("10 MB to 1.1 GB, 110 times") << 10 * MB << 1100 * MB << true;
    QTest::newRow("3 GiB, not inflated") << 3072 * MiB << 3072 * MiB << false;
}

// The limits as shipped, on the sizes alone: nothing is written.
void TestArchiveUnpack::defaultLimits()
{
    QFETCH(qint64, archive);
    QFETCH(qint64, expanded);
    QFETCH(bool, refused);

    // The limit itself is allowed; a size is refused once it is greater.
    QCOMPARE(expanded > UnpackLimits().allowed_bytes(archive), refused);
}

void TestArchiveUnpack::sizeLimits_data()
{
    QTest::addColumn<int>("bytes");
    QTest::addColumn<bool>("compressible");
    QTest::addColumn<bool>("refused");

    // Limits of the test: 4 MiB at most; past 1 MiB, 100 times the archive.
    QTest::newRow("inflated past the floor") << 3 * 1024 * 1024 << true << true;
    // Random bytes hardly shrink, so the archive is about 3 MiB too and the ratio stays near one.
    QTest::newRow("large but not inflated") << 3 * 1024 * 1024 << false << false;
    // Strongly compressed, but 512 KiB lies under the 1 MiB floor, where the ratio isn't applied.
    QTest::newRow("inflated but small") << 512 * 1024 << true << false;
    // The ratio is harmless here; 5 MiB fails on the 4 MiB cap alone.
    QTest::newRow("past the cap, not inflated") << 5 * 1024 * 1024 << false << true;
}

void TestArchiveUnpack::sizeLimits()
{
    QFETCH(int, bytes);
    QFETCH(bool, compressible);
    QFETCH(bool, refused);

    // Zeros shrink to about a thousandth: 3 MiB becomes some 3 KB, and a hundred times that is
    // below the floor, so the limit for that row is 1 MiB.
    QByteArray data(bytes, '\0');
    // The fixed seed gives the same bytes on every run. They are filled in as 32-bit words, hence
    // a quarter of the byte count.
    if (!compressible)
        QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(data.data()), bytes / 4);
    Place place;
    place.put(make_zip({ { "first.txt", "small" }, { "big.bin", data } }));
    UnpackOptions options = real_naming();
    options.limits.max_bytes = 4 * 1024 * 1024;
    options.limits.ratio_floor_bytes = 1024 * 1024;
    if (refused) {
        QVERIFY_THROWS_EXCEPTION(ArchiveTooLargeError, unpack_zip_archive(place.archive(), place.target(), options));
        // The small first.txt precedes the big member, so its absence shows that the declared
        // sizes are added up before unpacking starts.
        QVERIFY(tree(place.target()).isEmpty()); // refused before anything was written
    } else {
        unpack_zip_archive(place.archive(), place.target(), options);
        QCOMPARE(QFileInfo(QDir(place.target()).filePath(QStringLiteral("big.bin"))).size(), qint64(bytes));
    }
}

// A member that declares a few bytes and holds megabytes passes the check of
// the declared sizes; the writing stops at the limit, and the file of that
// name from before stays as it was.
void TestArchiveUnpack::lyingSizesAreCaughtWhileWriting()
{
    Place place;
    const QString earlier = QDir(place.target()).filePath(QStringLiteral("big.bin"));
    vy::test::write_file(earlier, "earlier");
    QByteArray zip = make_zip({ { "big.bin", QByteArray(3 * 1024 * 1024, '\0') } });
    // Ten declared bytes pass the check made in advance, which leaves the count taken during
    // writing to notice the 3 MiB.
    declare_size(zip, "big.bin", 10);
    place.put(zip);
    UnpackOptions options = real_naming();
    options.limits.ratio_floor_bytes = 1024 * 1024;

    QVERIFY_THROWS_EXCEPTION(ArchiveTooLargeError, unpack_zip_archive(place.archive(), place.target(), options));
    // The old file can survive only if the data goes somewhere else first and takes the name once
    // the member is complete.
    QCOMPARE(tree(place.target()), QStringList { QStringLiteral("big.bin") });
    QCOMPARE(vy::test::read_file(earlier), QByteArray("earlier"));
}

void TestArchiveUnpack::brokenArchivesAreRefused_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");

    const QByteArray good = make_zip({ { "a.txt", QByteArray(200000, 'a') + QByteArray(200000, 'b') } });
    const QString not_zip = QStringLiteral("полученный файл не является ZIP-архивом");
    QTest::newRow("not an archive") << QByteArray("<html>502 Bad Gateway</html>") << not_zip;
    QTest::newRow("empty") << QByteArray() << not_zip;
    // Half an archive still starts like a ZIP file, so it is reported as damaged and not as some
    // other kind of file.
    QTest::newRow("cut off") << good.left(good.size() / 2)
                             << QStringLiteral("архив повреждён или получен не полностью");
    // Once the ".." parts are dropped no name is left. Such a member makes the whole archive fail
    // instead of being skipped.
    QTest::newRow("nameless member") << make_zip({ { "../..", "x" } })
                                     << QStringLiteral("в архиве есть файл без имени: «../..»");
}

void TestArchiveUnpack::brokenArchivesAreRefused()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);

    Place place;
    place.put(bytes);
    try {
        unpack_zip_archive(place.archive(), place.target(), real_naming());
        // Reached only if nothing was thrown. The message below is compared in full, so its
        // wording is part of what callers can rely on.
        QFAIL("no failure");
    } catch (const ArchiveError &e) {
        QCOMPARE(e.message(), message);
    }
}

void TestArchiveUnpack::stopTakesBackWhatWasWritten()
{
    Place place;
    const QDir target(place.target());
    vy::test::write_file(target.filePath(QStringLiteral("mine.txt")), "user's");
    place.put(make_zip({ { "one/a.txt", "a" }, { "one/b.txt", "b" }, { "two/c.txt", "c" } }));

    int asked = 0;
    UnpackOptions options = real_naming();
    // Lets the first member through, then stops in the middle of the next.
    options.should_stop = [&] { return ++asked > 4; };
    const UnpackResult result = unpack_zip_archive(place.archive(), place.target(), options);

    // A stop is reported in the result, not thrown, and the list of entries is then empty.
    QVERIFY(result.stopped);
    QVERIFY(result.file_entries.isEmpty());
    // Even one/a.txt, which was finished before the stop, is taken back. The user's own file stays
    // because this run didn't write it.
    QCOMPARE(tree(place.target()), QStringList { QStringLiteral("mine.txt") });
}

void TestArchiveUnpack::stopKeepsEarlierFiles_data()
{
    QTest::addColumn<int>("stop_at"); // the call of should_stop that says stop
    QTest::addColumn<QByteArray>("report"); // report.pdf afterwards

    // Each member is asked about once before it and once per block; these
    // members take one block each.
    QTest::newRow("while writing the first member") << 3 << QByteArray("earlier report");
    // By now report.pdf has been replaced as a whole and keeps its new text, while the
    // half-written second member has to go.
    QTest::newRow("while writing the second member") << 5 << QByteArray("new report");
    QTest::newRow("before the third member") << 7 << QByteArray("new report");
}

// A second download of the same documentation, cancelled while it unpacks:
// a file from before is untouched or wholly replaced, never cut or removed;
// what this run added goes, and no temporary file is left.
void TestArchiveUnpack::stopKeepsEarlierFiles()
{
    QFETCH(int, stop_at);
    QFETCH(QByteArray, report);

    Place place;
    const QDir target(place.target());
    vy::test::write_file(target.filePath(QStringLiteral("report.pdf")), "earlier report");
    vy::test::write_file(target.filePath(QStringLiteral("mine.txt")), "user's");
    place.put(make_zip({ { "report.pdf", "new report" }, { "annex.pdf", "new annex" }, { "sub/c.txt", "c" } }));

    int asked = 0;
    UnpackOptions options = real_naming();
    options.should_stop = [&] { return ++asked >= stop_at; };
    const UnpackResult result = unpack_zip_archive(place.archive(), place.target(), options);

    QVERIFY(result.stopped);
    // After the first yes the function must not be asked again, or the counter would have moved
    // past stop_at.
    QCOMPARE(asked, stop_at);
    // annex.pdf is missing in all three rows, also in the last one, where it had been finished.
    // report.pdf stays because its name was there before the run: deleting it would lose a file
    // the user already had.
    QCOMPARE(tree(place.target()), (QStringList { QStringLiteral("mine.txt"), QStringLiteral("report.pdf") }));
    QCOMPARE(vy::test::read_file(target.filePath(QStringLiteral("report.pdf"))), report);
    QCOMPARE(vy::test::read_file(target.filePath(QStringLiteral("mine.txt"))), QByteArray("user's"));
}

QTEST_GUILESS_MAIN(TestArchiveUnpack)
#include "tst_archive_unpack.moc"
