#pragma once

// The restore tree of quayside-service: how the files that protect2 filed
// are placed in the tree the client browses (systems, drives, folders,
// files), and the helpers of restore and deletion requests.
//
// A client names a file by its folder in the form "\\<volume>\<folder>\..."
// (two backslashes, the volume, the folders) and by its name; the service
// files it under that folder followed by the name, so every file has a path
// of its own. The tree's first level below a system is the drive, whose name
// keeps the two leading backslashes ("\\Root"), and a folder's path is the
// names from the drive down joined by one backslash ("\\Root\home\alice"),
// exactly as the client builds it from its tree. A plain local path
// ("/home/alice/notes.txt") is read as a path on the root volume "Root".
//
// Tree paths are keys in the database only; no part of them ever names
// anything on the service's disk.

#include <cstdint>
#include <string>
#include <vector>

namespace qs::service {

// The path protect2 files a client file under: for the "\\volume\folder"
// form, the folder followed by the name; any other path stands as given.
std::string filedFilePath(const std::string& actualFilePath, const std::string& actualFileName);

// A filed path, or a folder path of a request, as tree components: the drive
// first (with its two backslashes), then the folders (and the file's name).
// Empty pieces are dropped; the empty text gives no component.
std::vector<std::string> treeComponents(const std::string& path);

// The components joined by one backslash (the inverse of treeComponents for
// the paths the client sends).
std::string joinTreeComponents(const std::vector<std::string>& components, size_t count);

// Whether `name` matches the search text: "*" stands for any run of
// characters, ASCII letters match in either case, and the whole name must
// match.
bool matchesSearch(const std::string& name, const std::string& pattern);

// Version keys: "FDLIST<id>" followed (getMetaDataAboutFilesToRecover) by
// "?-1" or "?DELT<delta id>". Returns false when the text is not one.
bool parseVersionKey(const std::string& key, int64_t* listId, int64_t* deltaId);

// "yyyy-MM-dd HH:mm:ss" in GMT.
std::string gmtDate(int64_t unixSeconds);

}  // namespace qs::service
