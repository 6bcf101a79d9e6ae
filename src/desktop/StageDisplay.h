#pragma once

// StageDisplay: what the home and backup tabs show of a run besides the
// status line and the button: the three stage areas of the backup tab
// (scanning, preparing, protecting) with their colours and busy indicators,
// the guidance texts of both tabs, and the coloured status area of the home
// tab. Pure functions of the window state and a few facts, no toolkit.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qs {

class StageDisplay {
 public:
  struct Color {
    int red, green, blue;
    bool operator==(const Color&) const = default;
  };
  enum class Stage { Idle, Waiting, Processing, Done };
  enum class Indicator { None, Scanning, Preparing, Protecting };

  struct Stages {
    Stage scanning = Stage::Idle;
    Stage preparing = Stage::Idle;
    Stage protecting = Stage::Idle;
    Indicator indicator = Indicator::None;
    bool operator==(const Stages&) const = default;
  };

  // What is known of the protect run while protecting: whether the session
  // has a protect operation, and whether it is still preparing.
  struct ProtectRun {
    bool hasOperation = false;
    bool isPreparing = false;
  };

  static Color colorForStage(Stage stage);
  static Stages stagesForWindowState(int32_t windowState, ProtectRun protectRun);
  static Stages stagesForWindowState(int32_t windowState);

  // The guidance texts; nullopt where a state leaves the text as it was.
  struct Brand {
    std::string companyLongName;
    std::string companyShortName;
  };
  struct Guidance {
    std::optional<std::string> home;
    std::optional<std::string> backup;
  };
  static Guidance guidanceForWindowState(int32_t windowState, const Brand& brand, const std::string& accountStatus);
  // The company names of the installation's configuration.
  static Brand configuredBrand();

  // The home tab's coloured status area.
  struct GradientStop {
    Color color;
    double location;
    bool operator==(const GradientStop&) const = default;
  };
  struct StatusArea {
    std::vector<GradientStop> gradient;  // empty: no gradient
    std::optional<std::string> title;    // nullopt: the title keeps its text
    bool whiteText = false;
  };
  // `accountStatusValid` is meaningful only with a current account.
  static StatusArea statusArea(bool hasCurrentAccount, bool accountStatusValid, int32_t windowState);
};

}  // namespace qs
