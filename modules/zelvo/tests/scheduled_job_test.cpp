/*
 * Pins down the JSON form of scheduled jobs: the exact text written, the inputs accepted and the
 * exact error for those refused. Jobs are read from text or from a parsed JSON value; both use the
 * same reader, but errors from text end with a line and column. Most tests are tables run through
 * read_back or read_value_back, which return the rewritten job or the error as one string. The
 * schedule list functions are tested on top of this, where one bad job fails the whole list.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "zelvo/scheduler/scheduled_job.hpp"

using namespace zelvo::scheduler;
using namespace std::chrono;
using zelvo_common::UtcDateTime;

namespace {

// Midnight UTC as a day count, so adding 8h gives the time of day directly and without a time
// zone.
constexpr sys_days kMay1 = sys_days(year{2024} / May / 1);

// Returns the job rewritten as compact JSON, or the error text, so one table column can hold
// either outcome and a mismatch shows what really came back.
std::string read_back(std::string_view text) {
  auto job = zelvo_common::read_from_text(text, read_scheduled_job);
  return job ? zelvo_common::to_compact_json(*job) : job.error();
}

// Does the same from an already parsed value, so errors have no position. The text must be valid
// JSON here, since parse throws on anything else.
std::string read_value_back(std::string_view text) {
  auto job = zelvo_common::read_from_value(nlohmann::ordered_json::parse(text), read_scheduled_job);
  return job ? zelvo_common::to_compact_json(*job) : job.error();
}

// What a job with just id, source and cron looks like when written: members without a value appear
// as null, false or an empty list instead of being left out.
constexpr const char* kMinimalWritten =
    R"({"id":"j","source":"r.yaml","cron":"0 * * * *","last_run":null,"currently_running":false,)"
    R"("paused":false,"current_session_id":null,"process_start_time":null,"parameters":[],)"
    R"("recipe_base_dir":null})";

}  // namespace

TEST(ScheduledJob, MinimalJobTakesDefaultsAndWritesAllTenKeys) {
  auto job = zelvo_common::read_from_text(R"({"id":"j","source":"r.yaml","cron":"0 * * * *"})", read_scheduled_job);
  ASSERT_TRUE(job) << job.error();
  // The aggregate sets three members and leaves the rest at their defaults, so equality checks
  // that reading adds nothing else.
  EXPECT_EQ(*job, (ScheduledJob{"j", "r.yaml", "0 * * * *"}));
  EXPECT_EQ(zelvo_common::to_compact_json(*job), kMinimalWritten);
}

TEST(ScheduledJob, FullJobRoundTripsInMemberOrder) {
  ScheduledJob job{"daily", "/jobs/daily.yaml", "0 0 9 * * *"};
  // The second part counts nanoseconds: 120'000'000 is written as .120, and the 1 used for
  // process_start_time below as .000000001.
  job.last_run = UtcDateTime{kMay1 + 8h, 120'000'000};
  job.currently_running = true;
  job.paused = true;
  job.current_session_id = "20240501_3";
  job.process_start_time = UtcDateTime{kMay1 + 9h, 1};
  // Parameters are a list of pairs, not a map: the repeated "lang" and the empty pair must both
  // survive, in order.
  job.parameters = {{"lang", "en"}, {"lang", "de"}, {"", ""}};
  job.recipe_base_dir = "/jobs";

  const std::string expected =
      R"({"id":"daily","source":"/jobs/daily.yaml","cron":"0 0 9 * * *","last_run":"2024-05-01T08:00:00.120Z",)"
      R"("currently_running":true,"paused":true,"current_session_id":"20240501_3",)"
      R"("process_start_time":"2024-05-01T09:00:00.000000001Z","parameters":[["lang","en"],["lang","de"],["",""]],)"
      R"("recipe_base_dir":"/jobs"})";
  EXPECT_EQ(zelvo_common::to_compact_json(job), expected);
  // Dumping the value must give the same characters as the direct writer, so the value has to keep
  // the members in declaration order too.
  EXPECT_EQ(zelvo_common::to_json_value(job).dump(), expected);
  auto back = zelvo_common::read_from_text(zelvo_common::to_pretty_json(job), read_scheduled_job);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, job);
}

TEST(ScheduledJob, ReadsObjectForm) {
  // Ends with a comma and no closing brace, so a case adds its own members and closes the object.
  const std::string head = R"({"id":"j","source":"r.yaml","cron":"0 * * * *",)";
  // Besides the time zone offset, where 10:00 at +02:00 becomes 08:00 UTC, these accept a space in
  // place of the T and a lower-case z. Fractions come out in groups of three digits, so .100000000
  // shrinks to .100 and not to .1.
  const std::pair<std::string, std::string> cases[] = {
      // times are held in UTC and written with "Z" and the shortest exact fraction
      {head + R"("last_run":"2024-05-01T10:00:00+02:00"})", R"("last_run":"2024-05-01T08:00:00Z")"},
      {head + R"("last_run":"2024-05-01 08:00:00.000001z"})", R"("last_run":"2024-05-01T08:00:00.000001Z")"},
      {head + R"("process_start_time":"2024-05-01T08:00:00.100000000Z"})",
       R"("process_start_time":"2024-05-01T08:00:00.100Z")"},
      // null reads as none where the value is optional
      {head + R"("last_run":null,"current_session_id":null,"process_start_time":null,"recipe_base_dir":null})",
       kMinimalWritten},
      // unknown keys are skipped whatever they hold
      {head + R"("extra":{"a":[1,{"b":null}]},"more":[[]],"paused":true})", R"("paused":true)"},
      {R"({"cron":"c","paused":false,"source":"s","id":"i"})", R"({"id":"i","source":"s","cron":"c",)"},
      {head + R"("parameters":[]})", R"("parameters":[])"},
  };
  for (const auto& [text, fragment] : cases) {
    // Looks for a fragment, so most rows can name just the member they are about.
    EXPECT_NE(read_back(text).find(fragment), std::string::npos) << text << " -> " << read_back(text);
  }
}

TEST(ScheduledJob, RefusesMissingDuplicateAndWrongMembers) {
  const std::string head = R"({"id":"j","source":"r.yaml","cron":"c",)";
  // For a value of the wrong type, the column is that of its last character. The head is 39
  // characters long and "paused": adds 9, so null ends at 39 + 9 + 4 = 52. A missing field is
  // reported at the closing brace, and the first one missing in declaration order is named: {}
  // gives `id` at column 2. A duplicate is reported at the end of the repeated key, before its
  // value is read.
  const std::pair<std::string, std::string> cases[] = {
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"({"cron":"c","source":"s"})", "missing field `id` at line 1 column 25"},
      {R"({"id":"i","cron":"c"})", "missing field `source` at line 1 column 21"},
      {R"({"id":"i","source":"s"})", "missing field `cron` at line 1 column 23"},
      // a failing value ends the read before missing members are looked at
      {R"({"paused":1})", "invalid type: integer `1`, expected a boolean at line 1 column 11"},
      {R"({"id":"i","cron":"c","cron":"c","source":"s"})", "duplicate field `cron` at line 1 column 27"},
      {R"({"id":7,"source":"s","cron":"c"})", "invalid type: integer `7`, expected a string at line 1 column 7"},
      {R"({"id":null,"source":"s","cron":"c"})", "invalid type: null, expected a string at line 1 column 10"},
      {head + R"("paused":null})", "invalid type: null, expected a boolean at line 1 column 52"},
      {head + R"("currently_running":"yes"})",
       R"(invalid type: string "yes", expected a boolean at line 1 column 64)"},
      {head + R"("parameters":null})", "invalid type: null, expected a sequence at line 1 column 56"},
      {head + R"("parameters":{"a":"b"}})", "invalid type: map, expected a sequence at line 1 column 61"},
      {head + R"("parameters":[["a","b","c"]]})",
       "trailing characters at line 1 column 65"},
      {head + R"("parameters":[["a"]]})", "invalid length 1, expected a tuple of size 2 at line 1 column 58"},
      {head + R"("parameters":[["a",1]]})", "invalid type: integer `1`, expected a string at line 1 column 59"},
      {head + R"("parameters":["ab"]})", R"(invalid type: string "ab", expected a tuple of size 2 at line 1 column 57)"},
      {head + R"("last_run":"2024-05-01"})", "premature end of input at line 1 column 62"},
      {head + R"("last_run":"2024-02-30T00:00:00Z"})", "input is out of range at line 1 column 72"},
      {head + R"("process_start_time":1714550400})",
       "invalid type: integer `1714550400`, expected an RFC 3339 formatted date and time string at line 1 "
       "column 70"},
      {R"("job")", R"(invalid type: string "job", expected struct ScheduledJob at line 1 column 5)"},
      {"null", "invalid type: null, expected struct ScheduledJob at line 1 column 4"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(read_back(text), error) << text;
}

TEST(ScheduledJob, ArrayFormNeedsItsFirstFourValues) {
  // The first four values are id, source, cron and last_run. The last of these may be null but
  // must be present, so three values give a length error. Trailing values may be left out and take
  // defaults, while a null written in a boolean's place is still refused.
  const std::pair<std::string, std::string> cases[] = {
      {R"(["j","r.yaml","0 * * * *",null])", kMinimalWritten},
      {R"(["j","r.yaml","0 * * * *",null,false,false,null,null,[],null])", kMinimalWritten},
      {R"(["j","s","c","2024-05-01T08:00:00Z",true,false,"s1"])",
       R"({"id":"j","source":"s","cron":"c","last_run":"2024-05-01T08:00:00Z","currently_running":true,)"
       R"("paused":false,"current_session_id":"s1","process_start_time":null,"parameters":[],)"
       R"("recipe_base_dir":null})"},
      {R"(["j","s","c"])", "invalid length 3, expected struct ScheduledJob with 10 elements"},
      {R"([])", "invalid length 0, expected struct ScheduledJob with 10 elements"},
      {R"(["j","s","c",null,null])", "invalid type: null, expected a boolean"},
      {R"(["j","s","c",null,false,false,null,null,[],null,1])",
       "invalid length 11, expected fewer elements in array"},
  };
  for (const auto& [text, result] : cases) {
    EXPECT_EQ(read_value_back(text), result) << text;
    // from text the same result, with a position on errors; text knows where the record ends,
    // so extra values are characters after it
    const std::string from_text =
        result.ends_with("fewer elements in array") ? std::string("trailing characters") : result;
    // Compares the beginning because errors from text go on with " at line ... column ...", which
    // the table does not list.
    EXPECT_TRUE(read_back(text).starts_with(from_text)) << text << " -> " << read_back(text);
  }
}

TEST(ScheduledJob, ScheduleFileIsAnIndentedArrayReadWhole) {
  EXPECT_EQ(write_schedule({}), "[]");
  ScheduledJob job{"j", "r.yaml", "c"};
  job.parameters = {{"a", "b"}};
  // A time with no nanoseconds is written without a fraction, as the expected text below shows.
  job.last_run = UtcDateTime{kMay1, 0};
  // The layout is compared character by character: two spaces per level, nested pairs spread over
  // lines, and no newline after the closing bracket.
  EXPECT_EQ(write_schedule({job}),
            "[\n"
            "  {\n"
            "    \"id\": \"j\",\n"
            "    \"source\": \"r.yaml\",\n"
            "    \"cron\": \"c\",\n"
            "    \"last_run\": \"2024-05-01T00:00:00Z\",\n"
            "    \"currently_running\": false,\n"
            "    \"paused\": false,\n"
            "    \"current_session_id\": null,\n"
            "    \"process_start_time\": null,\n"
            "    \"parameters\": [\n"
            "      [\n"
            "        \"a\",\n"
            "        \"b\"\n"
            "      ]\n"
            "    ],\n"
            "    \"recipe_base_dir\": null\n"
            "  }\n"
            "]");

  // Three copies are made and two then changed, so the jobs differ and a lost or reordered entry
  // would break the comparison.
  ScheduledJobs jobs(3, job);
  jobs[1].id = "k";
  jobs[2].paused = true;
  auto back = parse_schedule(write_schedule(jobs));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, jobs);
  // Spaces around and inside the brackets are accepted, and an empty list is a valid result, not
  // an error.
  auto empty = parse_schedule(" [ ] ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // one failing job fails the list
  const std::pair<const char*, const char*> failures[] = {
      {R"([{"id":"a","source":"s","cron":"c"},{"id":"b","source":"s"}])",
       "missing field `cron` at line 1 column 59"},
      {R"({"id":"a","source":"s","cron":"c"})", "invalid type: map, expected a sequence at line 1 column 34"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[] []", "trailing characters at line 1 column 4"},
  };
  for (const auto& [text, error] : failures) {
    auto r = parse_schedule(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

TEST(ScheduledJob, HostileInputFailsCleanly) {
  // Two hundred nested arrays in balanced brackets, so the text is well formed and has to be
  // refused for what it holds or how deep it goes.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The other rows hold an unclosed run of braces under an unknown key, the bytes 0xff 0xfe that
  // cannot occur in UTF-8, a five-digit year where RFC 3339 has four, deep nesting inside
  // parameters, and a list cut off in the middle of an object.
  const std::string cases[] = {
      deep,
      R"([{"id":"a","source":"s","cron":"c","x":)" + std::string(300, '{'),
      std::string("[{\"id\":\"\xff\xfe\",\"source\":\"s\",\"cron\":\"c\"}]"),
      R"([{"id":"a","source":"s","cron":"c","last_run":"99999-01-01T00:00:00Z"}])",
      R"([{"id":"a","source":"s","cron":"c","parameters":[[)" + std::string(100, '[') + "]]}]",
      "[{\"id\":\"a\",\"source\":\"s\",\"cron\":\"c\"",
  };
  for (const auto& text : cases) {
    // Only failure is required, not a wording, since these inputs can be refused at more than one
    // point.
    auto r = parse_schedule(text);
    EXPECT_FALSE(r) << text.substr(0, 80);
  }
  // a very long fraction is valid; what lies below a nanosecond is dropped
  auto long_fraction = parse_schedule(R"([{"id":"a","source":"s","cron":"c","last_run":"2024-05-01T08:00:00.)" +
                                      std::string(5000, '9') + R"(Z"}])");
  ASSERT_TRUE(long_fraction) << long_fraction.error();
  // Five thousand nines are cut to 999'999'999 nanoseconds. Rounding up would have moved the time
  // to 08:00:01.
  EXPECT_EQ(long_fraction->at(0).last_run, (UtcDateTime{kMay1 + 8h, 999'999'999}));
}

// Members are read in document order: the first bad value wins over a bad value of a member
// declared earlier that stands later, and over any missing member.
TEST(ScheduledJob, FirstBadValueInDocumentOrderWins) {
  // In the first row id is declared before paused, but the bad paused value stands first in the
  // text and is the one reported. In the last row null is valid for process_start_time, so the
  // read reaches the closing brace at column 51 and reports the missing id there.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"paused":1,"id":7})", "invalid type: integer `1`, expected a boolean at line 1 column 11"},
      {R"({"last_run":5,"id":7,"source":"s","cron":"c"})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 13"},
      {R"({"recipe_base_dir":1,"cron":null})", "invalid type: integer `1`, expected a string at line 1 column 20"},
      {R"({"parameters":[["a"]],"currently_running":"no"})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 20"},
      {R"({"cron":"c","source":5})", "invalid type: integer `5`, expected a string at line 1 column 22"},
      {R"({"process_start_time":null,"cron":"c","source":"s"})", "missing field `id` at line 1 column 51"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(read_back(text), error) << text;
}

// Jobs written (compact, indented, as a value) read back equal.
TEST(ScheduledJob, WrittenJobsReadBackEqual) {
  ScheduledJob full{"daily", "/jobs/daily.yaml", "0 0 9 * * *"};
  full.last_run = UtcDateTime{kMay1 + 8h, 120'000'000};
  full.currently_running = true;
  full.paused = true;
  full.current_session_id = "20240501_3";
  full.process_start_time = UtcDateTime{kMay1 + 9h, 1};
  full.parameters = {{"lang", "en"}, {"lang", "de"}, {"", ""}};
  full.recipe_base_dir = "/jobs";
  // Empty strings are valid for the three required members: they have to be present, not filled.
  ScheduledJob paused{"", "", ""};
  paused.paused = true;
  for (const auto& job : {ScheduledJob{"j", "r.yaml", "c"}, full, paused}) {
    // Adds the job's JSON to a failure message, since the three checks look the same for each job
    // in the loop.
    SCOPED_TRACE(zelvo_common::to_compact_json(job));
    // The result of the read is compared directly with the job. A result that holds an error
    // compares unequal, so a failed read also fails the check without a separate test for success.
    EXPECT_EQ(zelvo_common::read_from_text(zelvo_common::to_compact_json(job), read_scheduled_job), job);
    EXPECT_EQ(zelvo_common::read_from_text(zelvo_common::to_pretty_json(job), read_scheduled_job), job);
    EXPECT_EQ(zelvo_common::read_from_value(zelvo_common::to_json_value(job), read_scheduled_job), job);
  }
}
