// POST /api/bus/system/sqlite3/backup: an online copy of the main or metrics database.
#include "local-daemon/DaemonCore.h"

#include <fcntl.h>
#include <unistd.h>

namespace tess::localdaemon {

namespace {

// Copies one of the daemon's two databases into a new file after checking the requested path step
// by step. backupDatabase turns the request into a database name and a path, resolves links in the
// folder, and uses isInside to compare resolved paths component by component, so "/data-old" does
// not count as inside "/data". The destination file is created empty and exclusively before the
// copy starts, and it is removed again if the copy throws. Rejected requests end in a 400,
// failures of the work itself in a 500.
bool isInside(const std::filesystem::path& folder, const std::filesystem::path& path)
{
    auto f = folder.begin();
    auto p = path.begin();
    for (; f != folder.end(); ++f, ++p)
        if (p == path.end() || *p != *f)
            return false;
    return true;
}

} // namespace

void DaemonCore::backupDatabase(const Json& body)
{
    const std::string type = "api.BackupRequest";
    // The type is checked before value() is called, because value() throws its own exception on
    // JSON that is not an object.
    if (!body.is_object())
        throw ApiError(400, "couldn't decode request type (" + type + "): json: cannot unmarshal " +
                                std::string(body.type_name()) + " into Go value of type " + type);
    const Json database = body.value("database", Json(""));
    const Json pathValue = body.value("path", Json(""));
    if (!database.is_string() || !pathValue.is_string())
        throw ApiError(400, "couldn't decode request type (" + type + "): database and path must be strings");
    const std::string name = database.get<std::string>();
    if (name != "main" && name != "metrics")
        throw ApiError(400, "invalid database type: valid values are 'main' and 'metrics'");

    // The copy holds every object's keys: it may only be written into the recovery bootstrap folder of
    // the daemon's own data directory, as a new file, never over one of the daemon's files or through a
    // link out of the folder.
    const std::filesystem::path requested(pathValue.get<std::string>());
    if (!requested.is_absolute())
        throw ApiError(400, "backup path must be an absolute path inside the daemon's data directory");
    const std::filesystem::path fileName = requested.filename();
    if (fileName.empty() || fileName == "." || fileName == "..")
        throw ApiError(400, "backup path must name a file inside the daemon's data directory");
    std::error_code error;
    // Only the parent is resolved, since the file itself must not exist yet. Links and ".." are
    // gone from the result, so the comparisons below see the real folder.
    const std::filesystem::path folder = std::filesystem::canonical(requested.parent_path(), error);
    if (error)
        throw ApiError(400, "backup folder does not exist: " + requested.parent_path().string());
    const std::filesystem::path dataFolder = std::filesystem::canonical(dataDirectory_, error);
    if (error || !isInside(dataFolder, folder))
        throw ApiError(400, "backup path must be inside the daemon's data directory");
    const std::filesystem::path bootstrapFolder =
        std::filesystem::weakly_canonical(dataDirectory_ / "RecoveryBootstrap", error);
    if (error || folder != bootstrapFolder)
        throw ApiError(400, "backup path must be inside the data directory's RecoveryBootstrap folder");
    const std::filesystem::path target = folder / fileName;
    // symlink_status looks at the link and not at what it points to, so a dangling link also
    // counts as existing.
    if (std::filesystem::symlink_status(target, error).type() != std::filesystem::file_type::not_found)
        throw ApiError(400, "backup path already exists: " + target.string());
    // O_EXCL makes the creation fail if something appeared at this name after the check above. The
    // mode gives access to the owner alone before any data is in the file.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw ApiError(500,
                       "failed to backup: failed to create " + target.string() + ": " + std::strerror(errno));
    ::close(fd);

    try {
        if (name == "main") {
            db_.backupTo(target);
        } else {
            Database metrics(dataDirectory_ / "db" / "metrics.sqlite");
            metrics.backupTo(target);
        }
    } catch (const std::exception& e) {
        // The empty or half-written file has to go, or a retry with the same path would be refused
        // as already existing.
        std::filesystem::remove(target, error);
        throw ApiError(500, std::string("failed to backup: ") + e.what());
    }
}

} // namespace tess::localdaemon
