#pragma once

// SettingsDialog: the settings sheet with its scan-settings and schedule
// tabs. Scan-settings edits live in the ScanSettingsEditor's own context until
// the user leaves the tab or closes the sheet; then they are classified and
// saved, saved after a question, or thrown away. Schedule edits are saved
// when the sheet closes, and the next run is computed from them.

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QListWidget>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimeEdit>
#include <functional>
#include <memory>

#include "desktop/ScanSettingsEditor.h"

namespace qs {

class SettingsDialog : public QDialog {
  Q_OBJECT
 public:
  using Ask = ScanSettingsEditor::Ask;
  // `ask` answers the question about pending scan-settings changes (a modal
  // alert; tests answer it themselves).
  SettingsDialog(std::shared_ptr<PersistentStoreCoordinator> coordinator, ManagedObjectID accountID, Ask ask,
                 QWidget* parent = nullptr);

  ScanSettingsEditor& editor() { return m_editor; }
  QTabWidget* tabs() const { return m_tabs; }
  QListWidget* includeList() const { return m_includes; }
  QListWidget* excludeList() const { return m_excludes; }
  QCheckBox* hiddenFiles() const { return m_hidden; }
  QCheckBox* packages() const { return m_packages; }
  QCheckBox* withoutExtensions() const { return m_noExtensions; }
  QSpinBox* minSizeKb() const { return m_minSize; }
  QSpinBox* maxSizeMb() const { return m_maxSize; }
  QTableWidget* contentTypes() const { return m_types; }
  QComboBox* frequency() const { return m_frequency; }
  QSpinBox* hours() const { return m_hours; }
  QTimeEdit* dailyTime() const { return m_dailyTime; }
  QComboBox* weekday() const { return m_weekday; }
  QTimeEdit* weeklyTime() const { return m_weeklyTime; }

  // Adds a folder to the include or exclude list (the add buttons ask for it
  // with a folder panel first).
  void addIncludePath(const QString& path);
  void addExcludePath(const QString& path);
  // The sheet's close button: pending edits are processed, the schedule saved.
  void closeSheet();
  // Whether the schedule tab differs from its starting values.
  bool scheduleHasChanges() const;

 Q_SIGNALS:
  // The sheet closed; `applyNow` when a new run should start with the new settings.
  void sheetClosed(bool applyNow);

 protected:
  void reject() override { closeSheet(); }

 private:
  QWidget* makeScanTab();
  QWidget* makeScheduleTab();
  void loadScan();
  void loadSchedule();
  void saveSchedule();
  void writeLists();

  ScanSettingsEditor m_editor;
  QTabWidget* m_tabs;
  QListWidget* m_includes = nullptr;
  QListWidget* m_excludes = nullptr;
  QCheckBox* m_hidden = nullptr;
  QCheckBox* m_packages = nullptr;
  QCheckBox* m_noExtensions = nullptr;
  QSpinBox* m_minSize = nullptr;
  QSpinBox* m_maxSize = nullptr;
  QTableWidget* m_types = nullptr;
  QComboBox* m_frequency = nullptr;
  QSpinBox* m_hours = nullptr;
  QTimeEdit* m_dailyTime = nullptr;
  QComboBox* m_weekday = nullptr;
  QTimeEdit* m_weeklyTime = nullptr;
  struct ScheduleValues {
    int frequency = 0;
    int hours = 0;
    QTime daily;
    int weekday = 0;
    QTime weekly;
    bool operator==(const ScheduleValues&) const = default;
  };
  ScheduleValues currentSchedule() const;
  ScheduleValues m_startSchedule;
  bool m_loading = false;
  bool m_applyNow = false;
  int m_lastTab = 0;
};

}  // namespace qs
