#pragma once

// RestoreBrowserState: the restore tab's navigation without any toolkit:
// where the browser stands (a folder of the account's stored tree, or the
// hits of a search), the back/forward history of the places visited, the
// rows to show, the refresh to ask of the service for each place, and the
// version chosen per file.
//
// A place is a folder item (none: the account's systems), a search text
// (non-empty: search hits instead of a folder) and the set of expanded rows.
// Every change of folder or search text pushes the previous place onto the
// back history and clears the forward history; going back or forward shows
// the stored rows without asking the service again.
//
// Main thread only (the view owns it).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/ManagedObjectID.h"

namespace qs {

class RestoreBrowserState {
 public:
  struct Place {
    std::optional<ManagedObjectID> item;
    std::string search;
    std::set<int64_t> expanded;  // primary keys of expanded rows
  };

  // What the view should ask the service for after a change of place.
  struct Refresh {
    enum class Kind { None, Systems, Children, Search };
    Kind kind = Kind::None;
    std::optional<ManagedObjectID> item;  // Children
    std::string search;                   // Search
  };

  // Which stored rows the view shows.
  struct RowsQuery {
    enum class Kind { Nothing, Systems, Children, Search };
    Kind kind = Kind::Nothing;
    std::optional<ManagedObjectID> parent;  // Children
    std::string search;                     // Search: name contains, case- and accent-blind
  };

  // The shown account changed: a new user name (or a current folder the store
  // no longer holds) forgets the folder and the history. Returns the refresh.
  Refresh setAccount(const std::optional<std::string>& username, bool currentItemDeleted);
  const std::optional<std::string>& username() const { return m_username; }

  // Moves to `place`, remembering the current place when the folder or the
  // search text changes; the expanded set is taken in every case.
  Refresh setCurrentItemSearchAndExpand(Place place);
  // The refresh for the current place; none when it comes from history.
  Refresh refreshCurrentState(bool fromHistory = false) const;

  // The search field was confirmed with `text`.
  Refresh searchFieldAction(const std::string& text);
  // A row was double-clicked: a folder (not a file) is opened.
  Refresh rowDoubleClicked(const ManagedObjectID& item, bool isFile);
  bool canGoBack() const { return !m_back.empty(); }
  bool canGoForward() const { return !m_forward.empty(); }
  // Back (undo) and forward (redo): no refresh is asked.
  Refresh goBack();
  Refresh goForward();

  const Place& place() const { return m_place; }
  RowsQuery rowsQuery() const;
  void setExpanded(int64_t key, bool expanded);

  // Versions: `versionIDs` are the file's versions, newest first. The index
  // of the chosen one (0 when none was chosen or it is gone), or kNotFound
  // for a folder or no item.
  static constexpr int64_t kNotFound = INT64_MAX;
  int64_t indexOfSelectedVersionForItem(std::optional<int64_t> fileKey, bool isFile,
                                        const std::vector<int64_t>& versionIDs) const;
  // Chooses the version at `index` (past the end: the oldest).
  void selectVersion(int64_t fileKey, const std::vector<int64_t>& versionIDs, int64_t index);
  // File key -> chosen version key; files without a choice restore their newest.
  const std::map<int64_t, int64_t>& versionSelections() const { return m_versionSelections; }

 private:
  bool isAccount() const { return m_username.has_value(); }

  std::optional<std::string> m_username;
  Place m_place;
  std::vector<Place> m_back;
  std::vector<Place> m_forward;
  std::map<int64_t, int64_t> m_versionSelections;
};

}  // namespace qs
