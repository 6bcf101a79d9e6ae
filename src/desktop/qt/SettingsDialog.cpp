/*
 * The modal settings dialog edits an account's scan settings and schedule through m_editor, on two
 * tabs. Scan-tab widgets write each change straight into the editor's edited settings, and
 * m_loading stops loadScan's own filling of the widgets from being written back. The include and
 * exclude lists are copied in by writeLists. Pending scan changes are processed when the user
 * leaves the scan tab or closes the dialog, and any SaveAndApplyNow answer is kept in m_applyNow,
 * which sheetClosed reports. The schedule tab is compared with the snapshot taken in loadSchedule
 * and is saved on close only if it differs.
 */
#include "desktop/qt/SettingsDialog.h"

#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "logging/Log.h"
#include "model/Account.h"
#include "model/AccountSchedule.h"
#include "model/ScanFilter.h"
#include "model/ScanSettings.h"
#include "platform/Bundle.h"

namespace qs {

namespace {

QStringList toQt(const std::vector<std::string>& list) {
  QStringList out;
  for (const auto& s : list) out << QString::fromStdString(s);
  return out;
}

// Values are read in list order, the same order writeLists compares against the stored arrays.
std::vector<std::string> listValues(const QListWidget* list) {
  std::vector<std::string> out;
  for (int i = 0; i < list->count(); ++i) out.push_back(list->item(i)->text().toStdString());
  return out;
}

// hour and minute start at 0 and are clamped into QTime's range, so a stored value such as 25:70
// gives 23:59 rather than an invalid time.
QTime timeFrom(const std::optional<std::string>& text) {
  int hour = 0, minute = 0;
  AccountSchedule::getHour(&hour, &minute, text);
  return QTime(std::clamp(hour, 0, 23), std::clamp(minute, 0, 59));
}

// Remove only deletes the list items. The settings pick up the change later, when writeLists runs
// on leaving the tab or on closing.
QWidget* listEditor(QListWidget* list, const QString& title, std::function<void()> add, QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* addButton = new QPushButton(QObject::tr("Add…"), box);
  auto* removeButton = new QPushButton(QObject::tr("Remove"), box);
  QObject::connect(addButton, &QPushButton::clicked, box, add);
  QObject::connect(removeButton, &QPushButton::clicked, box, [list] { qDeleteAll(list->selectedItems()); });
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(addButton);
  buttons->addWidget(removeButton);
  buttons->addStretch(1);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new QLabel(title, box));
  layout->addWidget(list, 1);
  layout->addLayout(buttons);
  list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list->setAccessibleName(title);
  return box;
}

}  // namespace

SettingsDialog::SettingsDialog(std::shared_ptr<PersistentStoreCoordinator> coordinator, ManagedObjectID accountID,
                               Ask ask, QWidget* parent)
    : QDialog(parent), m_editor(std::move(coordinator), std::move(ask)) {
  setWindowTitle(tr("Settings"));
  setWindowModality(Qt::WindowModal);
  // The account ID is set and the data reloaded before the tabs are built, because loadScan and
  // loadSchedule read from what the editor holds.
  m_editor.setAccountID(accountID);
  m_editor.reloadData();
  m_tabs = new QTabWidget(this);
  m_tabs->addTab(makeScanTab(), tr("Scan Settings"));
  m_tabs->addTab(makeScheduleTab(), tr("Schedule"));
  auto* close = new QPushButton(QString::fromStdString(QSLocalizedString("Close")), this);
  close->setDefault(true);
  // Close goes through closeSheet, which flushes pending edits and saves before the dialog is
  // accepted.
  connect(close, &QPushButton::clicked, this, &SettingsDialog::closeSheet);
  auto* bottom = new QHBoxLayout;
  bottom->addStretch(1);
  bottom->addWidget(close);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_tabs, 1);
  layout->addLayout(bottom);
  resize(640, 560);
  loadScan();
  loadSchedule();
  // Leaving the scan-settings tab processes its pending edits; coming back
  // shows the stored values.
  connect(m_tabs, &QTabWidget::currentChanged, this, [this](int index) {
    // Tab 0 is the scan tab. Using |= keeps an earlier SaveAndApplyNow: leaving the tab with that
    // answer and then closing from the schedule tab still reports true.
    if (m_lastTab == 0 && index != 0) {
      writeLists();
      m_applyNow |= m_editor.processPendingChanges() == ScanSettingsChanges::Answer::SaveAndApplyNow;
    }
    if (index == 0) {
      m_editor.reloadData();
      loadScan();
    }
    m_lastTab = index;
  });
}

QWidget* SettingsDialog::makeScanTab() {
  auto* tab = new QWidget(this);
  m_includes = new QListWidget(tab);
  m_includes->setObjectName("includes");
  m_excludes = new QListWidget(tab);
  m_excludes->setObjectName("excludes");
  auto* lists = new QHBoxLayout;
  // A cancelled folder picker returns an empty path, which addIncludePath ignores.
  lists->addWidget(listEditor(
      m_includes, tr("Folders to back up"),
      [this] { addIncludePath(QFileDialog::getExistingDirectory(this, tr("Folder to back up"), QDir::homePath())); },
      tab));
  lists->addWidget(listEditor(
      m_excludes, tr("Folders to skip"),
      [this] { addExcludePath(QFileDialog::getExistingDirectory(this, tr("Folder to skip"), QDir::homePath())); },
      tab));
  m_types = new QTableWidget(0, 2, tab);
  m_types->setHorizontalHeaderLabels({tr("Content type"), tr("Extensions")});
  m_types->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
  m_types->verticalHeader()->hide();
  m_types->setAccessibleName(tr("Content types"));
  // Only column 1 is written to the settings, since loadScan makes column 0 read-only. The row
  // number is used as an index into scanFilters, because loadScan fills the rows in that order.
  connect(m_types, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
    if (m_loading || item->column() != 1) return;
    auto settings = m_editor.editedSettings();
    if (!settings) return;
    const auto filters = settings->scanFilters();
    const int row = item->row();
    if (row >= 0 && row < static_cast<int>(filters.size()))
      filters[static_cast<size_t>(row)]->setExtensions(item->text().toStdString());
  });
  m_hidden = new QCheckBox(tr("Back up hidden files"), tab);
  m_packages = new QCheckBox(tr("Back up application bundles and packages"), tab);
  m_noExtensions = new QCheckBox(tr("Back up files without an extension"), tab);
  // Each toggle handler is skipped while m_loading is set, so loadScan's setChecked calls do not
  // count as user edits.
  connect(m_hidden, &QCheckBox::toggled, this, [this](bool on) {
    if (auto s = m_editor.editedSettings(); s && !m_loading) s->setScanHiddenFiles(on);
  });
  connect(m_packages, &QCheckBox::toggled, this, [this](bool on) {
    if (auto s = m_editor.editedSettings(); s && !m_loading) s->setScanPackages(on);
  });
  connect(m_noExtensions, &QCheckBox::toggled, this, [this](bool on) {
    if (auto s = m_editor.editedSettings(); s && !m_loading) s->setShouldProtectFilesWithoutExtensions(on);
  });
  m_minSize = new QSpinBox(tab);
  m_minSize->setRange(0, 1 << 30);
  m_minSize->setSuffix(" KB");
  m_maxSize = new QSpinBox(tab);
  m_maxSize->setRange(0, 1 << 30);
  m_maxSize->setSuffix(" MB");
  // At 0 the spin box shows "No limit", and 0 is what the settings then receive.
  m_maxSize->setSpecialValueText(tr("No limit"));
  // The value is converted to bytes in int64_t: 4 KB becomes 4096, and the 1 << 30 MB maximum,
  // 2^50 bytes, would overflow an int.
  connect(m_minSize, &QSpinBox::valueChanged, this, [this](int kb) {
    if (auto s = m_editor.editedSettings(); s && !m_loading) s->setMinFileSize(int64_t{kb} * 1024);
  });
  connect(m_maxSize, &QSpinBox::valueChanged, this, [this](int mb) {
    if (auto s = m_editor.editedSettings(); s && !m_loading) s->setMaxFileSize(int64_t{mb} * 1024 * 1024);
  });
  auto* sizes = new QFormLayout;
  sizes->addRow(tr("Smallest file:"), m_minSize);
  sizes->addRow(tr("Largest file:"), m_maxSize);
  auto* layout = new QVBoxLayout(tab);
  layout->addLayout(lists, 2);
  layout->addWidget(m_types, 2);
  layout->addWidget(m_hidden);
  layout->addWidget(m_packages);
  layout->addWidget(m_noExtensions);
  layout->addLayout(sizes);
  return tab;
}

QWidget* SettingsDialog::makeScheduleTab() {
  auto* tab = new QWidget(this);
  m_frequency = new QComboBox(tab);
  // The combo's index is compared with AccountSchedule::kHourly, kDaily and kWeekly, so the
  // entries are added in frequencyDescs order.
  for (const auto& desc : AccountSchedule::frequencyDescs()) m_frequency->addItem(QString::fromStdString(desc));
  m_hours = new QSpinBox(tab);
  m_hours->setRange(1, 24 * 7);
  m_hours->setSuffix(tr(" h"));
  m_dailyTime = new QTimeEdit(tab);
  m_dailyTime->setDisplayFormat("HH:mm");
  m_weekday = new QComboBox(tab);
  for (const auto& day : AccountSchedule::dayOfWeekDescs()) m_weekday->addItem(QString::fromStdString(day));
  m_weeklyTime = new QTimeEdit(tab);
  m_weeklyTime->setDisplayFormat("HH:mm");
  auto* form = new QFormLayout(tab);
  form->addRow(tr("Back up:"), m_frequency);
  form->addRow(tr("Every (hourly):"), m_hours);
  form->addRow(tr("At (daily):"), m_dailyTime);
  form->addRow(tr("On (weekly):"), m_weekday);
  form->addRow(tr("At (weekly):"), m_weeklyTime);
  // Only the fields of the chosen frequency are enabled; the weekly frequency enables both the day
  // and the time.
  auto enable = [this] {
    const int f = m_frequency->currentIndex();
    m_hours->setEnabled(f == AccountSchedule::kHourly);
    m_dailyTime->setEnabled(f == AccountSchedule::kDaily);
    m_weekday->setEnabled(f == AccountSchedule::kWeekly);
    m_weeklyTime->setEnabled(f == AccountSchedule::kWeekly);
  };
  connect(m_frequency, &QComboBox::currentIndexChanged, this, enable);
  // enable() is called once for the initial state; loadSchedule's later setCurrentIndex runs it
  // again through the signal.
  enable();
  return tab;
}

void SettingsDialog::loadScan() {
  m_loading = true;
  m_includes->clear();
  m_excludes->clear();
  // A row count of 0 deletes the old items before the rows are filled again.
  m_types->setRowCount(0);
  if (auto settings = m_editor.editedSettings()) {
    m_includes->addItems(toQt(settings->includePathsArray()));
    m_excludes->addItems(toQt(settings->excludePathsArray()));
    const auto filters = settings->scanFilters();
    m_types->setRowCount(static_cast<int>(filters.size()));
    for (size_t i = 0; i < filters.size(); ++i) {
      // A filter without a content type or without extensions shows an empty cell.
      auto* type = new QTableWidgetItem(QString::fromStdString(filters[i]->contentType().value_or("")));
      type->setFlags(type->flags() & ~Qt::ItemIsEditable);
      m_types->setItem(static_cast<int>(i), 0, type);
      m_types->setItem(static_cast<int>(i), 1,
                       new QTableWidgetItem(QString::fromStdString(filters[i]->extensions().value_or(""))));
    }
    m_hidden->setChecked(settings->scanHiddenFiles());
    m_packages->setChecked(settings->scanPackages());
    m_noExtensions->setChecked(settings->shouldProtectFilesWithoutExtensions());
    // Bytes are shown in whole KB and MB, rounded down and capped to the spin range, so 1500 bytes
    // shows as 1 KB. Because m_loading is set, nothing is written back.
    m_minSize->setValue(static_cast<int>(std::min<int64_t>(settings->minFileSize() / 1024, 1 << 30)));
    m_maxSize->setValue(static_cast<int>(std::min<int64_t>(settings->maxFileSize() / (1024 * 1024), 1 << 30)));
  }
  m_loading = false;
}

void SettingsDialog::writeLists() {
  auto settings = m_editor.editedSettings();
  if (!settings) return;
  const auto includes = listValues(m_includes);
  const auto excludes = listValues(m_excludes);
  // A setter is called only when the list actually differs from the stored array.
  if (includes != settings->includePathsArray()) settings->setIncludePathsArray(includes);
  if (excludes != settings->excludePathsArray()) settings->setExcludePathsArray(excludes);
}

void SettingsDialog::addIncludePath(const QString& path) {
  // Empty paths, as from a cancelled picker, and exact duplicates are ignored.
  if (path.isEmpty() || !m_includes->findItems(path, Qt::MatchExactly).isEmpty()) return;
  m_includes->addItem(path);
  writeLists();
}

void SettingsDialog::addExcludePath(const QString& path) {
  if (path.isEmpty() || !m_excludes->findItems(path, Qt::MatchExactly).isEmpty()) return;
  m_excludes->addItem(path);
  writeLists();
}

SettingsDialog::ScheduleValues SettingsDialog::currentSchedule() const {
  return {m_frequency->currentIndex(), m_hours->value(), m_dailyTime->time(), m_weekday->currentIndex(),
          m_weeklyTime->time()};
}

void SettingsDialog::loadSchedule() {
  std::shared_ptr<Account> account = m_editor.editedAccount();
  std::shared_ptr<AccountSchedule> schedule = account ? account->schedule() : nullptr;
  if (schedule) {
    // Stored values are clamped to the widgets' ranges: frequency 0–3, hours 1–168, weekday 0–6.
    m_frequency->setCurrentIndex(static_cast<int>(std::clamp<int64_t>(schedule->frequencyScalar(), 0, 3)));
    m_hours->setValue(static_cast<int>(std::clamp<int64_t>(schedule->numberOfHours(), 1, 24 * 7)));
    m_dailyTime->setTime(timeFrom(schedule->dailyTimeOfDay()));
    m_weekday->setCurrentIndex(static_cast<int>(std::clamp<int64_t>(schedule->dayOfWeekScalar(), 0, 6)));
    m_weeklyTime->setTime(timeFrom(schedule->weeklyTimeOfDay()));
  }
  // The snapshot is taken even with no account or schedule, so scheduleHasChanges compares against
  // what the widgets showed.
  m_startSchedule = currentSchedule();
}

bool SettingsDialog::scheduleHasChanges() const { return !(currentSchedule() == m_startSchedule); }

void SettingsDialog::saveSchedule() {
  std::shared_ptr<Account> account = m_editor.editedAccount();
  std::shared_ptr<AccountSchedule> schedule = account ? account->schedule() : nullptr;
  if (!schedule) return;
  const ScheduleValues v = currentSchedule();
  schedule->setFrequencyScalar(v.frequency);
  schedule->setNumberOfHours(v.hours);
  schedule->setDailyTimeOfDay(AccountSchedule::stringWithHour(v.daily.hour(), v.daily.minute()));
  schedule->setDayOfWeekScalar(v.weekday);
  schedule->setWeeklyTimeOfDay(AccountSchedule::stringWithHour(v.weekly.hour(), v.weekly.minute()));
  Error error;
  // When the save fails, m_startSchedule keeps the old values, so the next close tries to save
  // again.
  if (!m_editor.context().save(&error)) {
    QSLogError("\nSettingsDialog.saveSchedule. Save failed: %s", error.description.c_str());
    return;
  }
  // The next run is scheduled only after a successful save.
  schedule->scheduleNextRunReplacingDefaultNilValue(false);
  m_startSchedule = v;
}

void SettingsDialog::closeSheet() {
  // An editor still open (a table cell) hands its text over first.
  if (QWidget* focus = focusWidget()) focus->clearFocus();
  // When the dialog closes on another tab, the scan changes were already processed on leaving tab
  // 0.
  if (m_tabs->currentIndex() == 0) {
    writeLists();
    m_applyNow |= m_editor.processPendingChanges() == ScanSettingsChanges::Answer::SaveAndApplyNow;
  }
  if (scheduleHasChanges()) saveSchedule();
  Q_EMIT sheetClosed(m_applyNow);
  // The flag is reset so that a later close starts again from false.
  m_applyNow = false;
  QDialog::accept();
}

}  // namespace qs
