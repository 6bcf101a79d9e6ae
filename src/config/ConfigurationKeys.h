#pragma once

// Names of the deployment configuration (keys of the bundle's information
// dictionary, read and never written) and of the installation's user
// defaults. Each name is spelled here once; the constant carries the key's
// own name so call sites read like the key.

namespace qs {

namespace ConfigKeys {

// Standard keys of the information dictionary.
inline constexpr const char* CFBundleIdentifier = "CFBundleIdentifier";
inline constexpr const char* CFBundleVersion = "CFBundleVersion";
inline constexpr const char* CFBundleShortVersionString = "CFBundleShortVersionString";
inline constexpr const char* CFBundleExecutable = "CFBundleExecutable";
inline constexpr const char* CFBundleName = "CFBundleName";

// Scan-setting defaults: folder lists (tokens such as "home directory", or
// paths), content types with their extensions, size limits in bytes.
inline constexpr const char* SK_DirectoryInclusions = "SK_DirectoryInclusions";
inline constexpr const char* SK_DirectoryExclusions = "SK_DirectoryExclusions";
inline constexpr const char* SK_MailInclusions = "SK_MailInclusions";
inline constexpr const char* SK_FileExtensionInclusionFilters = "SK_FileExtensionInclusionFilters";
inline constexpr const char* SK_FileSizeBytesMinInclusionFilter = "SK_FileSizeBytesMinInclusionFilter";
inline constexpr const char* SK_FileSizeBytesMaxInclusionFilter = "SK_FileSizeBytesMaxInclusionFilter";

// Schedule defaults of a new account.
inline constexpr const char* SK_ScheduleDefaultFrequency = "SK_ScheduleDefaultFrequency";
inline constexpr const char* SK_ScheduleDefaultDayOfWeek = "SK_ScheduleDefaultDayOfWeek";
inline constexpr const char* SK_ScheduleDefaultNumberOfHours = "SK_ScheduleDefaultNumberOfHours";
inline constexpr const char* SK_ScheduleDefaultDailyTimeOfDay = "SK_ScheduleDefaultDailyTimeOfDay";
inline constexpr const char* SK_ScheduleDefaultWeeklyTimeOfDay = "SK_ScheduleDefaultWeeklyTimeOfDay";

// Administrative tuning.
inline constexpr const char* SK_ADM_SecondsAppScheduleCheck = "SK_ADM_SecondsAppScheduleCheck";
inline constexpr const char* SK_ADM_DaysBeforeBaselineRefresh = "SK_ADM_DaysBeforeBaselineRefresh";
inline constexpr const char* SK_ADM_NbrHistoryRecsToRetain = "SK_ADM_NbrHistoryRecsToRetain";
inline constexpr const char* SK_ADM_NbrSessionRecsToRetain = "SK_ADM_NbrSessionRecsToRetain";
inline constexpr const char* SK_ADM_NbrFilesToScanBeforeSave = "SK_ADM_NbrFilesToScanBeforeSave";
inline constexpr const char* SK_ResTransferPartSizeBytes = "SK_ResTransferPartSizeBytes";
// How SOAP calls reach the SoapRelay helper: "serve" (the default; each
// calling thread keeps one helper that performs its calls one after another
// over one kept connection) or "per-call" (a new helper process for every
// call). Any other value serves.
inline constexpr const char* SK_ADM_SoapRelayMode = "SK_ADM_SoapRelayMode";
// How long (hours, fractions allowed) a run paused because the service cannot
// be reached waits for it before it gives up; the run stays resumable and the
// next start goes on with it. Default 6.
inline constexpr const char* SK_ADM_HoursToWaitForService = "SK_ADM_HoursToWaitForService";
// A PEM file of the certificate authorities trusted for the service's HTTPS
// connections in place of the system's (a self-hosted service with an
// authority of its own). A user default first, then the information
// dictionary; none by default.
inline constexpr const char* SK_ADM_TrustedCAFile = "SK_ADM_TrustedCAFile";

// Service features.
inline constexpr const char* SK_DisableCentralMonitoring = "SK_DisableCentralMonitoring";
inline constexpr const char* SK_EmailReportsFromAddress = "SK_EmailReportsFromAddress";
inline constexpr const char* SK_WebServicesSettingsFilename = "SK_WebServicesSettingsFilename";

// Branding texts and links.
inline constexpr const char* SK_CompanyName = "SK_CompanyName";
inline constexpr const char* SK_CompanyShortName = "SK_CompanyShortName";
inline constexpr const char* SK_ProductName = "SK_ProductName";
inline constexpr const char* SK_UseDynamicRebranding = "SK_UseDynamicRebranding";
inline constexpr const char* SK_MyAccountLinkName = "SK_MyAccountLinkName";
inline constexpr const char* SK_SupportLinkName = "SK_SupportLinkName";
inline constexpr const char* SK_SupportKbLinkName = "SK_SupportKbLinkName";
inline constexpr const char* SK_SupportChatLinkName = "SK_SupportChatLinkName";
inline constexpr const char* SK_SupportCreateTicketLinkName = "SK_SupportCreateTicketLinkName";
inline constexpr const char* SK_ForgotUnamePwdLinkName = "SK_ForgotUnamePwdLinkName";
inline constexpr const char* SK_ForgotUsrPwdUrl = "SK_ForgotUsrPwdUrl";

}  // namespace ConfigKeys

namespace DefaultsKeys {

// Bundle versions ("CFBundleVersion") of every version started here.
inline constexpr const char* prevLaunchedVersions = "prevLaunchedVersions";
// User name of the signed-in account.
inline constexpr const char* kLastLoggedInAccountUsernameKey = "kLastLoggedInAccountUsernameKey";
// Date of the next scheduled run.
inline constexpr const char* NextScheduledRun = "NextScheduledRun";
// A globally unique string made once per installation; part of the names of
// upload locations on the server.
inline constexpr const char* ResTransferPhysicalPathGuidComponent = "ResTransferPhysicalPathGuidComponent";
// How many uploaded files a protect run keeps waiting for their confirmation
// at once, each confirmed on a connection of its own (1 to 64; default 8).
inline constexpr const char* ProtectConfirmationsInFlight = "ProtectConfirmationsInFlight";

}  // namespace DefaultsKeys

}  // namespace qs
