// Account's exchanges with the backup service: sign-in ("Authenticate") and
// the account facts ("GetAccountInfo"), made through the call the caller
// hands in. Both leave the record untouched unless the service answers
// "Success", and neither saves: the caller does.

#include <algorithm>
#include <cstdlib>
#include <string>

#include "logging/Log.h"
#include "model/Account.h"
#include "platform/Bundle.h"
#include "util/StringMethods.h"

namespace qs {

namespace {

const PlistValue* textEntry(const PlistValue::Dictionary& dictionary, const char* key) {
  auto it = dictionary.find(key);
  return it != dictionary.end() && it->second.isString() ? &it->second : nullptr;
}

// The text at `key`, or null (which clears the attribute) when there is none.
PlistValue textOrNull(const PlistValue::Dictionary& dictionary, const char* key) {
  const PlistValue* value = textEntry(dictionary, key);
  return value ? *value : PlistValue();
}

std::optional<std::string> optionalText(const PlistValue::Dictionary& dictionary, const char* key) {
  const PlistValue* value = textEntry(dictionary, key);
  return value ? std::optional<std::string>(*value->asString()) : std::nullopt;
}

bool textEquals(const PlistValue::Dictionary& dictionary, const char* key, const char* expected) {
  const PlistValue* value = textEntry(dictionary, key);
  return value && *value->asString() == expected;
}

PlistValue isoDate(const PlistValue::Dictionary& dictionary, const char* key) {
  const PlistValue* value = textEntry(dictionary, key);
  if (!value) return PlistValue();
  auto date = StringMethods::SK_dateFromISO8601DateTime(*value->asString());
  return date ? PlistValue(*date) : PlistValue();
}

// A size in megabytes ("5000", "2.5", "1,500.75") as bytes, 1 MB being
// 1,000,000 bytes. The decimal point is moved six places in the text itself,
// so the product is as exact as the decimal number written; only the final
// conversion rounds (to the nearest double). Nullopt for anything that is not
// a plain decimal number.
std::optional<double> megabytesAsBytes(const std::string& text) {
  std::string digits;
  std::string fraction;
  bool negative = false;
  bool inFraction = false;
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      (inFraction ? fraction : digits) += c;
    } else if (c == '.' && !inFraction) {
      inFraction = true;
    } else if (c == ',' && !inFraction && !digits.empty()) {
      // grouping separator of the decimal style
    } else {
      break;
    }
  }
  while (i < text.size() && text[i] == ' ') ++i;
  if (i != text.size() || (digits.empty() && fraction.empty())) return std::nullopt;
  fraction.resize(std::max<size_t>(fraction.size(), 6), '0');
  std::string scaled =
      (negative ? "-" : "") + (digits.empty() ? "0" : digits) + fraction.substr(0, 6) + "." + fraction.substr(6) + "0";
  return std::strtod(scaled.c_str(), nullptr);
}

}  // namespace

bool Account::authenticate(const ServiceCall& authenticateCall, Error* error) {
  std::optional<std::string> user = username();
  if (!user || user->empty() || !password || password->empty()) return false;

  std::optional<PlistValue::Dictionary> result = authenticateCall(*user, *password, error);
  if (!result) return false;
  if (textEquals(*result, "AuthenticateResult", "Success")) {
    std::optional<std::string> status = optionalText(*result, "accountStatus");
    setValue("accountStatus", textOrNull(*result, "accountStatus"));
    setIsActiveScalar(status && *status == "Active");
    setValue("backupServerName", textOrNull(*result, "backupServerName"));
    return true;
  }
  std::optional<std::string> statusCode = optionalText(*result, "resStatusCode");
  if (statusCode && !statusCode->empty() && statusCode->front() == '2') {
    setError(error, Error::make(rebrandedErrorDomain(), kWrongCredentials,
                                QSLocalizedString("The username and password combination entered is not correct. "
                                                  "Please try again.")));
  }
  return false;
}

bool Account::getAccountInfo2(const ServiceCall& accountInfoCall) {
  std::optional<PlistValue::Dictionary> result =
      accountInfoCall(username().value_or(std::string()), password.value_or(std::string()), nullptr);
  if (!result || !textEquals(*result, "Result", "Success")) return false;
  auto infoEntry = result->find("AccountInfo");
  if (infoEntry == result->end() || !infoEntry->second.isDictionary()) {
    // "Success" without the facts is a malformed answer; copying it would
    // blank every field (and deactivate the account).
    QSLogError("\nAccount.getAccountInfo2. Answer without AccountInfo for %s", username().value_or("").c_str());
    return false;
  }
  const PlistValue::Dictionary& info = *infoEntry->second.asDictionary();

  setIsUltraSafeScalar(textEquals(info, "IsUltraSafe", "True"));
  setIsProfileAvailableScalar(textEquals(info, "IsProfileAvailable", "True"));
  setValue("accountType", textOrNull(info, "AccountType"));
  setValue("accountStatus", textOrNull(info, "AccountStatus"));
  setIsActiveScalar(textEquals(info, "AccountStatus", "Active"));
  setValue("signupDate", isoDate(info, "SignupDate"));
  setValue("accountSizeDesc", textOrNull(info, "AccountSizeText"));
  std::optional<std::string> sizeInMB = optionalText(info, "AccountSizeInMB");
  std::optional<double> bytes = sizeInMB ? megabytesAsBytes(*sizeInMB) : std::nullopt;
  setValue("accountSizeBytes", bytes ? PlistValue(*bytes) : PlistValue());
  setValue("planStartDate", isoDate(info, "PlanStartDate"));
  setValue("planEndDate", isoDate(info, "PlanEndDate"));
  entityName = optionalText(info, "EntityName");
  authToken = optionalText(info, "AuthenticationToken");
  return true;
}

}  // namespace qs
