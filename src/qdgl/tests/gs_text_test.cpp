// The notification texts of the core wrapper's callbacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qdgl_gs_trc.h"
#include "qdgl_gscb.h"

namespace {

// A stream stand-in: the words, then "[piece]" or "[end]" per attach.
class sink : public qdgl_gs_text_sink {
 public:
  // Words go through out_ into text_buffer_, while attach records into text_. The two are joined
  // only in text(), so a word written after an attach would still show before the piece.
  qdgl_output& words() override { return out_; }
  void attach(const gvk_provider_message_t* m) override {
    if (m == nullptr || m->gs_length == 0)
      text_ += "[end]";
    else
      text_ += "[" + std::string(m->gs_message, static_cast<size_t>(m->gs_length)) + "]";
  }
  // The buffer is read as a C string, so words are taken up to the first NUL; pieces keep theirs
  // because text_ is built with explicit lengths.
  std::string text() const { return std::string(static_cast<const char*>(text_buffer_)) + text_; }
  // The words so far, before any attach.
  std::string words_only() const { return static_cast<const char*>(text_buffer_); }

 private:
  // Must stay declared before out_, which is constructed on it; members are initialized in the
  // order of declaration.
  qdgl_ntarray_of<char, 0> text_buffer_;
  qdgl_output_str out_{text_buffer_};
  std::string text_;
};

// Stands in for the host's side of a leave: it supplies the local provider id and records the
// quit. The pointer s must be set before a text that may quit is made, since quit_and_shutdown
// reads the sink through it.
struct actions : qdgl_gs_leave_actions {
  gvk_provider_t id{};
  std::vector<std::string>* log = nullptr;
  sink* s = nullptr;
  int quits = 0;
  gvk_provider_t local_id() override { return id; }
  void quit_and_shutdown() override {
    ++quits;
    words_at_quit = s->words_only();
  }
  // The words already written when the quit came, which lets a test check the order of the two and
  // not just that both happened.
  std::string words_at_quit;
};

// Packs the node into the upper 16 bits and the instance into the lower, so an instance must lie
// in 0 to 65535 or it would spill into the node. P(3, 5) is 3 * 65536 + 5 = 196613, P(2, 1) is
// 131073 and P(4, 1) is 262145, the numbers seen in the expected texts.
gvk_provider_t P(int node, int instance) {
  gvk_provider_t p;
  p.gs_provider_id = static_cast<int32_t>((static_cast<uint32_t>(node) << 16) | instance);
  return p;
}

struct proposal_case {
  const char* name;
  gvk_request_t type;
  uint16_t phase;
  uint32_t summary;
  std::vector<gvk_provider_t> current, changing;
  // False passes a null list pointer, which is a different input from a list with zero entries.
  bool has_current_list;
  const char* message;  // null: no piece
  std::string request;  // the request text
  // Compared only in rows without a message; with one, the test expects the bare piece instead.
  std::string reply;    // the reply form
  int quits;
};

TEST(GsText, NPhaseHeaders) {
  // The local provider has the same id as p21, so a row makes the local provider leave by listing
  // that id as changing.
  const gvk_provider_t p35 = P(3, 5), p21 = P(2, 1), p41 = P(4, 1), local = P(2, 1);
  // A join shows the id of the joining provider, 262145, while the other rows show the proposer,
  // 196613. After "join" come the number of current providers and the first id only. After
  // "remote" comes the first current provider that is not leaving, wherever the leaver stands in
  // the list. A leave with a single current provider counts as local and quits, but a failure in
  // the same position does not.
  const std::vector<proposal_case> table = {
      {"message",
       GVK_PROVIDER_MESSAGE,
       1,
       0,
       {p21, p35},
       {},
       true,
       "set k v",
       "n_phase 1 explicit 196613 message [set k v]",
       "",
       0},
      {"message phase 2 by default",
       GVK_PROVIDER_MESSAGE,
       2,
       GVK_DEFAULT_APPROVE,
       {p21},
       {},
       true,
       nullptr,
       "n_phase 2 by_default 196613 [end]",
       "n_phase 2 by_default 196613 [end]",
       0},
      {"state",
       GVK_STATE_VALUE_CHANGE,
       1,
       0,
       {},
       {},
       true,
       nullptr,
       "n_phase 1 explicit 196613 state [end]",
       "n_phase 1 explicit 196613 state [end]",
       0},
      {"join",
       GVK_JOIN,
       1,
       0,
       {p21, p35},
       {p41},
       true,
       nullptr,
       "n_phase 1 explicit 262145 join 2 131073[end]",
       "n_phase 1 explicit 262145 join 2 131073[end]",
       0},
      {"join, empty current list",
       GVK_JOIN,
       1,
       0,
       {},
       {p41},
       true,
       nullptr,
       "n_phase 1 explicit 262145 join 0 [end]",
       "n_phase 1 explicit 262145 join 0 [end]",
       0},
      {"join, no current list",
       GVK_JOIN,
       1,
       0,
       {},
       {p41},
       false,
       nullptr,
       "n_phase 1 explicit 262145 join 0 [end]",
       "n_phase 1 explicit 262145 join 0 [end]",
       0},
      {"leave, remote",
       GVK_LEAVE,
       1,
       0,
       {p35, p41},
       {p35},
       true,
       nullptr,
       "n_phase 1 explicit 196613 leave remote 262145[end]",
       "n_phase 1 explicit 196613 leave [end]",
       0},
      {"leave, remote, leaver not first",
       GVK_LEAVE,
       1,
       0,
       {p41, p35},
       {p35},
       true,
       nullptr,
       "n_phase 1 explicit 196613 leave remote 262145[end]",
       "n_phase 1 explicit 196613 leave [end]",
       0},
      {"leave, the local provider",
       GVK_LEAVE,
       1,
       0,
       {local, p35},
       {local},
       true,
       nullptr,
       "n_phase 1 explicit 196613 leave local [end]",
       "n_phase 1 explicit 196613 leave [end]",
       1},
      {"leave, last remote",
       GVK_LEAVE,
       1,
       0,
       {p35},
       {p41},
       true,
       nullptr,
       "n_phase 1 explicit 196613 leave local 196613[end]",
       "n_phase 1 explicit 196613 leave [end]",
       1},
      {"failure",
       GVK_FAILURE_LEAVE,
       1,
       0,
       {p41, p35},
       {p41},
       true,
       nullptr,
       "n_phase 1 explicit 196613 failure remote 196613[end]",
       "n_phase 1 explicit 196613 failure [end]",
       0},
      {"failure, no remaining provider",
       GVK_FAILURE_LEAVE,
       1,
       0,
       {p41},
       {p41},
       true,
       nullptr,
       "n_phase 1 explicit 196613 failure remote [end]",
       "n_phase 1 explicit 196613 failure [end]",
       0},
      {"unknown",
       GVK_EXPEL,
       1,
       0,
       {},
       {},
       true,
       nullptr,
       "n_phase 1 explicit 196613 unknown [end]",
       "n_phase 1 explicit 196613 unknown [end]",
       0},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    // Copied because the row is const and the provider lists take pointers to data that can be
    // changed. The copies must outlive both text calls below.
    std::vector<gvk_provider_t> current = c.current, changing = c.changing;
    gvk_provider_list_t cur{static_cast<uint32_t>(current.size()), current.data()};
    gvk_provider_list_t chg{static_cast<uint32_t>(changing.size()), changing.data()};
    std::string text = c.message ? std::string(c.message) : "";
    gvk_provider_message_t msg{static_cast<int32_t>(text.size()), text.data()};
    gvk_proposal_t prop{};
    prop.gs_phase_first = 0;
    prop.gs_phase_number = c.phase;
    prop.gs_proposed_by = p35;
    prop.gs_current_providers = c.has_current_list ? &cur : nullptr;
    prop.gs_changing_providers = &chg;
    // A null message stands for no piece at all, which the sink shows as "[end]".
    prop.gs_provider_message = c.message ? &msg : nullptr;
    gvk_n_phase_notification_t n{GVK_N_PHASE_NOTIFICATION, 7, c.type, c.summary, 0, &prop};

    sink request;
    actions a;
    a.id = local;
    a.s = &request;
    qdgl_gs_request_text(request, &n, a);
    EXPECT_EQ(request.text(), c.request);
    EXPECT_EQ(a.quits, c.quits);
    // The quit must come after the common header but before the word "leave" is written. Only the
    // row with the local leaver among several current providers is checked for this.
    if (c.quits != 0 && c.current.size() > 1) {
      EXPECT_EQ(a.words_at_quit, "n_phase 1 explicit 196613 ");
    }

    // The same notification goes through the reply form into a new sink. That form takes no leave
    // actions, so it names neither local nor remote and cannot quit.
    sink reply;
    qdgl_gs_reply_n_phase_text(reply, &n);
    // A piece that does not end its message gets no header in the reply form.
    EXPECT_EQ(reply.text(), c.message ? "[" + text + "]" : c.reply);
  }
}

TEST(GsText, OutcomesAnnouncementAndDelayedError) {
  std::string piece = std::string("ok") + '\0';
  // The length 3 counts the NUL, so the message is complete, and the expected strings carry that
  // NUL inside the brackets too.
  gvk_provider_message_t msg{3, piece.data()};
  gvk_proposal_t prop{};
  prop.gs_provider_message = &msg;
  // Only the default bits choose "by_default"; the added time limit in the second row leaves no
  // trace in the text.
  struct {
    bool approved;
    uint32_t summary;
    std::string text;
  } const table[] = {
      {true, GVK_EXPLICIT_APPROVE, "approved explicit [" + piece + "]"},
      {true, GVK_DEFAULT_APPROVE | GVK_TIME_LIMIT_EXCEEDED, "approved by_default [" + piece + "]"},
      {false, GVK_EXPLICIT_REJECT, "rejected explicit [" + piece + "]"},
      {false, GVK_DEFAULT_REJECT, "rejected by_default [" + piece + "]"},
  };
  for (const auto& c : table) {
    gvk_approved_notification_t n{GVK_APPROVED_NOTIFICATION, 1, GVK_PROVIDER_MESSAGE, c.summary,
                                  &prop};
    sink s;
    if (c.approved)
      qdgl_gs_approved_text(s, &n);
    else
      qdgl_gs_rejected_text(s, &n);
    EXPECT_EQ(s.text(), c.text);
  }
  // This announcement ends its text after a single word. The other one below must write no words
  // and attach nothing, so even "[end]" is absent.
  gvk_announcement_notification_t dead{GVK_ANNOUNCEMENT_NOTIFICATION, 1,
                                       GVK_GROUP_SERVICES_HAS_DIED_HORRIBLY, nullptr};
  sink s1;
  qdgl_gs_request_announcement_text(s1, &dead);
  EXPECT_EQ(s1.text(), "shutdown[end]");
  gvk_announcement_notification_t other{GVK_ANNOUNCEMENT_NOTIFICATION, 1, GVK_PROVIDER_FAILED,
                                        nullptr};
  sink s2;
  qdgl_gs_request_announcement_text(s2, &other);
  EXPECT_EQ(s2.text(), "");
  sink s3;
  qdgl_gs_reply_delayed_error_text(s3);
  EXPECT_EQ(s3.text(), "delayed error occured[end]");
}

// Two providers fail at once and neither is in the current list. That must raise the warning count
// by exactly two, yet the text is still written to its end and names the one current provider as
// remaining.
TEST(GsText, LeaveChecksCountWarnings) {
  const unsigned long before = qdgl_gs_warning::warning().get();
  std::vector<gvk_provider_t> current = {P(3, 5)}, changing = {P(4, 1), P(4, 2)};
  // The counts 1 and 2 are written by hand and must match the sizes of the vectors above.
  gvk_provider_list_t cur{1, current.data()}, chg{2, changing.data()};
  gvk_proposal_t prop{};
  prop.gs_phase_number = 1;
  prop.gs_proposed_by = P(3, 5);
  prop.gs_current_providers = &cur;
  prop.gs_changing_providers = &chg;
  gvk_n_phase_notification_t n{GVK_N_PHASE_NOTIFICATION, 7, GVK_FAILURE_LEAVE, 0, 0, &prop};
  sink s;
  actions a;
  a.s = &s;
  qdgl_gs_request_text(s, &n, a);
  EXPECT_EQ(qdgl_gs_warning::warning().get(), before + 2);
  EXPECT_EQ(s.text(), "n_phase 1 explicit 196613 failure remote 196613[end]");
}

}  // namespace
