#pragma once

// One folder on disk per project under the tender root, with a readable,
// Windows-safe name and a "Документация" subfolder, remembered per project in
// the local settings so that it survives renames of the project.
//
// The functions take a Project, any record with the same field names, or a
// QVariantMap with the same keys: "id", "number" / "project_number" /
// "purchase_number", "city", "short_name" and "name".

#include "modules/project/record_fields.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>
#include <stdexcept>

namespace vy {

inline const QString DOCUMENTATION_DIR_NAME = QStringLiteral("Документация");
// Subfolders of "Документация": the unpacked public attachments of the
// purchase, and the contract execution documents.
inline const QString EIS_DIR_NAME = QStringLiteral("EIS");
inline const QString EXECUTION_DIR_NAME = QStringLiteral("Исполнение");

// A project folder that could not be found or made; the message is Russian
// and names the path, for "Не удалось создать папку проекта: {message}".
class ProjectFolderError : public std::runtime_error {
public:
    explicit ProjectFolderError(const QString &message);
    QString message() const;
};

// A name Windows accepts as one folder name: control characters removed,
// < > : " / \ | ? * replaced by spaces, blanks collapsed and trimmed, trailing
// spaces and dots removed, "Проект" when nothing is left, and "_" put after a
// reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, also before an
// extension, as in "CON.txt"). The result never holds a separator and is
// never "." or "..".
QString sanitize_for_windows(const QString &name);
// A name for a downloaded file: < > : " / \ | ? * replaced by "_", line
// breaks by spaces, trimmed, trailing dots and spaces removed, "document"
// when nothing is left, a reserved device name guarded.
QString sanitize_filename(const QString &name);
// "_" put after a reserved device name, also before an extension ("CON_",
// "nul_.txt"); any other name unchanged.
QString guard_device_name(const QString &name);

// "<city> <short name> <tail>", made safe: the city or "Без города"; the
// short name, else the name, cut to 60 characters with "…"; the last four
// digits of the purchase number, else its last four characters.
QString project_folder_name(const QVariantMap &project);

// The settings key of a project's remembered folder: a "folder_key" the
// record gives itself (a contract without a project names one that no
// project's key can be); else its id as decimal text;
// without id, its purchase number; without either, an identity of the object
// for the running process only. A number's "%", "/" and "\" are written as
// %25, %2F and %5C, since the settings store reads those two as group
// separators.
QString project_folder_key(const QVariantMap &project, const void *identity);

// Ids and numbers repeat across workspace databases, so a remembered folder
// is stored under the workspace's db_guid, ":" and the project's key. A blank
// guid (the workspace could not tell it) gives the project's key alone.
QString workspace_folder_key(const QString &workspace_guid, const QString &project_key);

// The project's folder under root_dir, created when needed, with its
// "Документация" subfolder. A remembered folder is reused while it exists as
// a folder inside the root; one that vanished is forgotten; one that lies
// outside the root (another root, or an edited setting) is not used: the
// project gets a folder under the current root, which is remembered instead.
// Throws ProjectFolderError for a blank root and for file-system failures.
//
// Folders remembered before the workspace was part of the key sit under the
// project's key alone, whichever workspace wrote them. Such an entry is taken
// over by the first workspace that asks for that key, provided the folder's
// name ends in this project's number tail (so a project 5 of another
// workspace does not get it), and is then moved to the workspace's key.
QString ensure_project_folder(
    const QString &root_dir, const QVariantMap &project, const void *identity, const QString &workspace_guid);

// ensure_project_folder for a download, which writes below the folder: a
// remembered folder that is a link (or a junction) into the root is refused
// before anything is made inside it, and the folder found must be a real
// folder inside the root. Throws ProjectFolderError.
QString ensure_download_project_folder(
    const QString &root_dir, const QVariantMap &project, const void *identity, const QString &workspace_guid);

// The folders names[0], names[0]/names[1], ... below parent, each made where
// missing one level at a time and each a real folder inside root (no link on
// the way, so nothing written below can land elsewhere). Gives them in that
// order; throws ProjectFolderError naming the first that is not.
QStringList ensure_real_folders_below(const QString &parent, const QStringList &names, const QString &root);

// The first of the folders that is no longer a real folder inside root (a
// link may have taken one's place since it was checked), else nothing.
std::optional<QString> first_unreal_folder(const QStringList &folders, const QString &root);

// "папка «…» является ссылкой или лежит вне папки для тендеров «…»".
QString not_real_folder_text(const QString &dir, const QString &root);

// Forgets the folder remembered for a deleted project of this workspace (and
// an older entry of the project's key alone that names this project's
// folder); other workspaces keep theirs. The folder stays on disk.
void forget_project_folder(const QVariantMap &project, const void *identity, const QString &workspace_guid);

// Whether the path exists and can be read and written.
bool has_rw_access(const QString &path);

namespace detail {

template <class T> QVariantMap folder_fields(const T &subject)
{
    if constexpr (std::is_same_v<T, QVariantMap>) {
        return subject;
    } else {
        QVariantMap m;
        VY_RECORD_PUT(m, subject, id);
        VY_RECORD_PUT(m, subject, number);
        VY_RECORD_PUT(m, subject, project_number);
        VY_RECORD_PUT(m, subject, purchase_number);
        VY_RECORD_PUT(m, subject, city);
        VY_RECORD_PUT(m, subject, short_name);
        VY_RECORD_PUT(m, subject, name);
        return m;
    }
}

} // namespace detail

template <class T>
requires(!std::is_same_v<T, QVariantMap>) QString project_folder_name(const T &project)
{
    return project_folder_name(detail::folder_fields(project));
}

template <class T> QString project_folder_key(const T &project)
{
    return project_folder_key(detail::folder_fields(project), &project);
}

template <class T>
QString ensure_project_folder(const QString &root_dir, const T &project, const QString &workspace_guid)
{
    return ensure_project_folder(root_dir, detail::folder_fields(project), &project, workspace_guid);
}

template <class T>
QString ensure_download_project_folder(const QString &root_dir, const T &project, const QString &workspace_guid)
{
    return ensure_download_project_folder(root_dir, detail::folder_fields(project), &project, workspace_guid);
}

template <class T> void forget_project_folder(const T &project, const QString &workspace_guid)
{
    forget_project_folder(detail::folder_fields(project), &project, workspace_guid);
}

} // namespace vy
