/*
 * A whole agendadump of a 10,000-record datebook from quillsim over loopback
 * network HotSync (both real programs, on one CPU and on two: paired.h),
 * against a raw TCP ping-pong of exactly the same exchanges: the same
 * number of frames, in the same order and direction, of the same sizes,
 * taken from one session relayed through this program before the
 * measurement (session.h). The difference is what the two programs cost
 * beyond moving their bytes: process start, the store load, framing, the
 * codec, record unpacking and printing. Target: within 1.25 times the raw
 * time.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hhcomm/hhcomm.h"
#include "paired.h"
#include "session.h"

namespace
{

const int RECORDS = 10000;
const int PAIRS = 7;

/* The datebook: timed and untimed appointments, some with notes, alarms and
 * repeats, so every part of the record and of the listing is exercised. */
bool write_datebook(const std::string &path)
{
    hh_db_image db{};
    std::strcpy(db.info.name, "DatebookDB");
    db.info.type = makelong("DATA");
    db.info.creator = makelong("date");
    db.info.create_date = db.info.modify_date = 1700000000;
    AppointmentAppInfo ai{};
    const char *names[] = {"Unfiled", "Business", "Personal"};
    for (int i = 0; i < 3; i++)
        std::strcpy(ai.category.name[i], names[i]);
    db.has_app_info = true;
    db.app_info.resize(1024);
    int n = pack_AppointmentAppInfo(&ai, db.app_info.data(), db.app_info.size());
    if (n < 0) return false;
    db.app_info.resize((size_t)n);
    hh_buffer *buf = hh_buffer_new(256);
    for (int i = 0; i < RECORDS; i++) {
        Appointment a{};
        a.begin.tm_year = 100 + i % 30;
        a.begin.tm_mon = i % 12;
        a.begin.tm_mday = 1 + i % 28;
        a.event = i % 5 == 0;
        a.begin.tm_hour = 8 + i % 10;
        a.begin.tm_min = (i * 7) % 60;
        a.end = a.begin;
        a.end.tm_hour = a.begin.tm_hour + 1;
        a.alarm = i % 3 == 0;
        a.advance = 10;
        a.repeatType = i % 7 == 0 ? repeatWeekly : repeatNone;
        a.repeatForever = 1;
        a.repeatFrequency = 1;
        a.repeatDays[a.begin.tm_mday % 7] = 1;
        std::string d = "Appointment number " + std::to_string(i) + " in room " + std::to_string(i % 40);
        std::string note = "Bring the papers for item " + std::to_string(i);
        a.description = d.data();
        a.note = i % 4 == 0 ? note.data() : nullptr;
        if (pack_Appointment(&a, buf, 0) < 0) {
            hh_buffer_free(buf);
            return false;
        }
        hh_db_entry e{};
        e.id = 0x00B0C001 + (uint32_t)i;
        e.category = i % 3;
        e.data.assign(buf->data, buf->data + buf->used);
        db.entries.push_back(std::move(e));
    }
    hh_buffer_free(buf);
    return hh_db_image_save(path.c_str(), db) == 0;
}

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);

    std::string dir = session::scratch_dir(), store = dir + "/store";
    std::string init = session::bin("quillsim") + " init " + store + " >/dev/null";
    if (dir.empty() || std::system(init.c_str()) != 0 ||
        !write_datebook(store + "/DatebookDB.pdb")) {
        std::fprintf(stderr, "cannot make the store\n");
        return 1;
    }
    const std::vector<std::string> desktop = {session::bin("agendadump"), "-w", "-q"};
    std::vector<session::frame> frames = session::record_session(desktop, store);
    if (frames.empty()) {
        std::fprintf(stderr, "the relayed session failed\n");
        return 1;
    }
    std::printf("agendadump of %d records: %zu frames, %zu bytes\n", RECORDS, frames.size(),
                session::traffic_of(frames).bytes);
    auto measure = [&](const paired::cpus &cpus) {
        return paired::interleave(
            PAIRS, [&] { return session::real_session(desktop, store, cpus); },
            [&] { return session::raw_session(frames, cpus); },
            [](double real, double raw) { return real / raw; });
    };
    int status = paired::report_placements("agendadump_session",
                          "agendadump of 10,000 records from quillsim, time / raw ping-pong time",
                          true, 1.25, measure);
    std::system(("rm -rf " + dir).c_str());
    return status;
}
