// The message texts of Windows error numbers, and FormatMessage's inserts.
#include "qdwin/message.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qdwin/errors.h"

namespace qdwin {
namespace {

// Turns a Windows error number into its text and fills in the inserts. format_message looks the
// number up with message_text and passes the text to format_message_string, which walks it once
// and hands each numbered insert to formatted_insert. The table is constant and the functions keep
// no state between calls; only format_message touches the last error, and only when it fails. Each
// expanded text ends in CR LF unless it contains %0.
struct message {
  uint32_t code;
  const char* text;
};

// The system's texts, by number.
const message kMessages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough storage is available to process this command."},
    {13, "The data is invalid."},
    {14, "Not enough storage is available to complete this operation."},
    {17, "The system cannot move the file to a different disk drive."},
    {18, "There are no more files."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33, "The process cannot access the file because another process has locked a portion of the file."},
    {38, "Reached the end of the file."},
    {50, "The request is not supported."},
    {52, "You were not connected because a duplicate name exists on the network. Go to System in Control Panel to change the computer name and try again."},
    {53, "The network path was not found."},
    {67, "The network name cannot be found."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {105, "The previous ownership of this semaphore has ended."},
    {109, "The pipe has been ended."},
    {111, "The file name is too long."},
    {112, "There is not enough space on the disk."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {124, "The system call level is not correct."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {145, "The directory is not empty."},
    {161, "The specified path is invalid."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {193, "%1 is not a valid Win32 application."},
    {203, "The system could not find the environment option that was entered."},
    {206, "The filename or extension is too long."},
    {231, "All pipe instances are busy."},
    {232, "The pipe is being closed."},
    {233, "No process is on the other end of the pipe."},
    {234, "More data is available."},
    {258, "The wait operation timed out."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {288, "Attempt to release mutex not owned by caller."},
    {317, "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {535, "There is a process on other end of the pipe."},
    {536, "Waiting for a process to open the other end of the pipe."},
    {1016, "An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or write out, or flush, one of the files that contain the system's image of the registry."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1051, "A stop control has been sent to a service that other running services are dependent on."},
    {1052, "The requested control is not valid for this service."},
    {1053, "The service did not respond to the start or control request in a timely fashion."},
    {1054, "A thread could not be created for the service."},
    {1055, "The service database is locked."},
    {1056, "An instance of the service is already running."},
    {1057, "The account name is invalid or does not exist, or the password is invalid for the account name specified."},
    {1058, "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it."},
    {1059, "Circular service dependency was specified."},
    {1060, "The specified service does not exist as an installed service."},
    {1061, "The service cannot accept control messages at this time."},
    {1062, "The service has not been started."},
    {1063, "The service process could not connect to the service controller."},
    {1064, "An exception occurred in the service when handling the control request."},
    {1066, "The service has returned a service-specific error code."},
    {1067, "The process terminated unexpectedly."},
    {1068, "The dependency service or group failed to start."},
    {1069, "The service did not start due to a logon failure."},
    {1072, "The specified service has been marked for deletion."},
    {1073, "The specified service already exists."},
    {1115, "A system shutdown is in progress."},
    {1116, "Unable to abort the system shutdown because no shutdown was in progress."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1168, "Element not found."},
    {1300, "Not all privileges or groups referenced are assigned to the caller."},
    {1305, "The revision level is unknown."},
    {1313, "A specified privilege does not exist."},
    {1314, "A required privilege is not held by the client."},
    {1336, "The access control list (ACL) structure is invalid."},
    {1337, "The security ID structure is invalid."},
    {1338, "The security descriptor structure is invalid."},
    {1344, "No more memory is available for security information updates."},
    {1361, "The security descriptor is not in the right format (absolute or self-relative)."},
    {1460, "This operation returned because the timeout period expired."},
    {1705, "The string universal unique identifier (UUID) is invalid."},
    {1722, "The RPC server is unavailable."},
    {2250, "This network connection does not exist."},
    {2351, "The computer name is invalid."},
    {10013, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10022, "An invalid argument was supplied."},
    {10035, "A non-blocking socket operation could not be completed immediately."},
    {10038, "An operation was attempted on something that is not a socket."},
    {10048, "Only one usage of each socket address (protocol/network address/port) is normally " "permitted."},
    {10049, "The requested address is not valid in its context."},
    {10053, "An established connection was aborted by the software in your host machine."},
    {10054, "An existing connection was forcibly closed by the remote host."},
    {10060, "A connection attempt failed because the connected party did not properly respond " "after a period of time, or established connection failed because connected host " "has failed to respond."},
    {10061, "No connection could be made because the target machine actively refused it."},
    {10065, "A socket operation was attempted to an unreachable host."},
    {11001, "No such host is known."},
    {11004, "The requested name is valid, but no data of the requested type was found."},
};

// Formats one "%n!fmt!" insert: a number by a printf conversion of
// integers, else the text as it is.
std::string formatted_insert(const std::string& insert, const std::string& fmt) {
  // Also ensures that fmt is not empty for the back() and size() - 1 below.
  if (fmt.empty() || fmt == "s") return insert;
  const char conversion = fmt.back();
  // The first character outside the set of flags, digits and length letters must be the last one,
  // and an integer conversion. In "08lX" that is the X at index 3, so it passes; "*d" and ".3s"
  // fail and the insert is used as plain text. Nothing that would make snprintf read a further
  // argument, such as a star, gets into the format.
  if (fmt.find_first_not_of("0123456789-+ #.lh") != fmt.size() - 1 ||
      std::string("udixXoc").find(conversion) == std::string::npos)
    return insert;
  // The l and h of the message are dropped because the value is always passed as a 64-bit long
  // long, and the length must match it. "08lX" becomes "%08llX", which prints the insert "255" as
  // 000000FF.
  std::string format = "%";
  for (char c : fmt.substr(0, fmt.size() - 1))
    if (c != 'l' && c != 'h') format += c;
  const bool is_signed = conversion == 'd' || conversion == 'i';
  char buf[64];
  if (is_signed) {
    format += "lld";
    // Base 0 lets the insert choose its own notation: "31" and "0x1F" are both 31, while "010" is
    // octal and gives 8. An insert that does not start with a number counts as 0.
    std::snprintf(buf, sizeof buf, format.c_str(), std::strtoll(insert.c_str(), nullptr, 0));
  } else {
    format += "ll";
    format += conversion == 'c' ? 'u' : conversion;
    std::snprintf(buf, sizeof buf, format.c_str(), std::strtoull(insert.c_str(), nullptr, 0));
  }
  return buf;
}

}  // namespace

// A scan from the front, so the table's order does not matter for the result. Code 0 has a text of
// its own; null is returned only for a number that is not in the table. The text is a literal,
// which the caller must not free.
const char* message_text(uint32_t code) {
  for (const message& m : kMessages)
    if (m.code == code) return m.text;
  return nullptr;
}

bool format_message(uint32_t code, const std::vector<std::string>& inserts, std::string* out) {
  const char* text = message_text(code);
  if (!text || !out) {
    // An unknown number takes precedence: with both no text and no out, the error is
    // ERROR_MR_MID_NOT_FOUND. *out is left as it was on either failure.
    set_last_error(text ? ERROR_INVALID_PARAMETER : ERROR_MR_MID_NOT_FOUND);
    return false;
  }
  *out = format_message_string(text, inserts);
  return true;
}

// Copies text, which must not be null, and replaces the % sequences in one pass. Inserts are not
// scanned again, so a "%1" inside an insert comes out literally. For text 193 and the insert
// "a.exe" the result is "a.exe is not a valid Win32 application." and CR LF.
std::string format_message_string(const char* text, const std::vector<std::string>& inserts) {
  std::string result;
  bool line_break = true;
  for (const char* p = text; *p; ++p) {
    // A % as the very last character is copied as it is; the test also keeps the step to the next
    // character from landing on the terminator.
    if (*p != '%' || !p[1]) {
      result += *p;
      continue;
    }
    const char c = *++p;
    if (c == '%') {
      result += '%';
    } else if (c == 'n') {
      result += "\r\n";
    } else if (c == '0') {
      // Ends the message here: the rest of the text is dropped along with the closing line break.
      line_break = false;
      break;
    } else if (c >= '1' && c <= '9') {
      // Points at the %, so the whole sequence can be copied back if there is no such insert.
      const char* start = p - 1;
      unsigned n = static_cast<unsigned>(c - '0');
      // At most two digits are read: "%12" is insert 12, and "%123" is insert 12 followed by the
      // character 3.
      if (p[1] >= '0' && p[1] <= '9') n = n * 10 + static_cast<unsigned>(*++p - '0');
      std::string fmt;
      if (p[1] == '!') {
        const char* end = std::strchr(p + 2, '!');
        // Without a closing exclamation mark p stays on the last digit, and the loop copies the
        // opening mark and what follows as ordinary text.
        if (end) {
          fmt.assign(p + 2, end);
          p = end;
        }
      }
      // n is at least 1, as the first digit is not 0, so n - 1 is a valid index. With two inserts,
      // "%3!d!" stays in the result exactly as written, format included.
      if (n <= inserts.size())
        result += formatted_insert(inserts[n - 1], fmt);
      else
        result.append(start, p + 1);
    } else {
      // An unknown sequence keeps both its characters: "%x" stays "%x".
      result += '%';
      result += c;
    }
  }
  if (line_break) result += "\r\n";
  return result;
}

}  // namespace qdwin
