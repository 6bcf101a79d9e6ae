/*
 * Keeps the restore browser's place, its back/forward stacks and the per-file version choices.
 * Each navigating call updates the place and the stacks, then returns the Refresh from
 * refreshCurrentState. rowsQuery maps the same place to the stored rows to show. The stacks hold
 * whole Places, so going back also restores the search text and the expanded rows.
 */
#include "desktop/RestoreBrowserState.h"

#include <algorithm>

namespace qs {

namespace {

// Two empty optionals count as the same item; an empty one and a set one differ.
bool sameItem(const std::optional<ManagedObjectID>& a, const std::optional<ManagedObjectID>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

}  // namespace

RestoreBrowserState::Refresh RestoreBrowserState::setAccount(const std::optional<std::string>& username,
                                                             bool currentItemDeleted) {
  // A new user name, or a current folder that was deleted, drops the folder, the expanded rows and
  // both histories.
  if (username != m_username || currentItemDeleted) {
    m_place.item.reset();
    m_place.expanded.clear();
    m_back.clear();
    m_forward.clear();
  }
  // The search text and the version choices survive a deleted folder; only a change of user clears
  // them.
  if (username != m_username) {
    m_place.search.clear();
    m_versionSelections.clear();
  }
  m_username = username;
  return refreshCurrentState();
}

RestoreBrowserState::Refresh RestoreBrowserState::setCurrentItemSearchAndExpand(Place place) {
  // A new history entry is made only when the folder or the search text changes; a change of
  // expansion alone replaces the expanded set without touching either stack.
  if (!sameItem(place.item, m_place.item) || place.search != m_place.search) {
    m_back.push_back(m_place);
    m_forward.clear();
    m_place.item = place.item;
    m_place.search = place.search;
  }
  m_place.expanded = std::move(place.expanded);
  return refreshCurrentState();
}

RestoreBrowserState::Refresh RestoreBrowserState::refreshCurrentState(bool fromHistory) const {
  Refresh refresh;
  // No account, or a move through history, gives a refresh of kind None.
  if (fromHistory || !isAccount()) return refresh;
  // A non-empty search takes precedence over the folder.
  if (!m_place.search.empty()) {
    refresh.kind = Refresh::Kind::Search;
    refresh.search = m_place.search;
  } else if (m_place.item) {
    refresh.kind = Refresh::Kind::Children;
    refresh.item = m_place.item;
  } else {
    refresh.kind = Refresh::Kind::Systems;
  }
  return refresh;
}

RestoreBrowserState::Refresh RestoreBrowserState::searchFieldAction(const std::string& text) {
  // Keeps the folder and the expanded rows. Confirming an empty text after a search returns to the
  // folder and still pushes the search onto the back history.
  return setCurrentItemSearchAndExpand(Place{m_place.item, text, m_place.expanded});
}

RestoreBrowserState::Refresh RestoreBrowserState::rowDoubleClicked(const ManagedObjectID& item, bool isFile) {
  // Double-clicking a file changes nothing and asks for no refresh.
  if (isFile) return Refresh{};
  // Opening a folder clears the search text and starts with no expanded rows.
  return setCurrentItemSearchAndExpand(Place{item, std::string(), {}});
}

RestoreBrowserState::Refresh RestoreBrowserState::goBack() {
  if (m_back.empty()) return Refresh{};
  // The current place goes onto the forward stack so goForward can come back to it.
  m_forward.push_back(m_place);
  m_place = m_back.back();
  m_back.pop_back();
  return refreshCurrentState(true);
}

RestoreBrowserState::Refresh RestoreBrowserState::goForward() {
  if (m_forward.empty()) return Refresh{};
  m_back.push_back(m_place);
  m_place = m_forward.back();
  m_forward.pop_back();
  return refreshCurrentState(true);
}

RestoreBrowserState::RowsQuery RestoreBrowserState::rowsQuery() const {
  RowsQuery query;
  if (!isAccount()) return query;
  if (!m_place.search.empty()) {
    query.kind = RowsQuery::Kind::Search;
    query.search = m_place.search;
  } else if (m_place.item) {
    query.kind = RowsQuery::Kind::Children;
    query.parent = m_place.item;
  } else {
    query.kind = RowsQuery::Kind::Systems;
  }
  return query;
}

void RestoreBrowserState::setExpanded(int64_t key, bool expanded) {
  if (expanded)
    m_place.expanded.insert(key);
  else
    m_place.expanded.erase(key);
}

int64_t RestoreBrowserState::indexOfSelectedVersionForItem(std::optional<int64_t> fileKey, bool isFile,
                                                           const std::vector<int64_t>& versionIDs) const {
  // A folder, or an item without a file key, gives kNotFound rather than an index.
  if (!fileKey || !isFile) return kNotFound;
  auto chosen = m_versionSelections.find(*fileKey);
  if (chosen == m_versionSelections.end()) return 0;
  auto at = std::find(versionIDs.begin(), versionIDs.end(), chosen->second);
  // Example: with a chosen version of 7 among {9, 7, 3}, the result is 1; a chosen 5 that is gone
  // gives 0, the newest.
  return at == versionIDs.end() ? 0 : static_cast<int64_t>(at - versionIDs.begin());
}

void RestoreBrowserState::selectVersion(int64_t fileKey, const std::vector<int64_t>& versionIDs, int64_t index) {
  if (versionIDs.empty() || index < 0) return;
  // An index past the end is clamped: index 5 with 3 versions chooses versionIDs[2], the oldest.
  const size_t at = std::min(static_cast<size_t>(index), versionIDs.size() - 1);
  m_versionSelections[fileKey] = versionIDs[at];
}

}  // namespace qs
