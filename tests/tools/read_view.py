#!/usr/bin/env python3
"""Reads a user folder's view with parsers of its own, for the view's tests.

    read_view.py DIR

calendar.ics and todo.ics are read by both python3-vobject and
python3-icalendar, contacts.vcf by python3-vobject. Prints one JSON object:

    {"calendar": [EVENT...], "todo": [TODO...], "contacts": [CARD...],
     "disagree": [TEXT...]}

An event or to-do item is what icalendar reads, with "occurrences" (the
first 60 dates before 2032, EXDATEs taken out) expanded by vobject's
dateutil; "disagree" lists where the two readers differ. Exits 77 when a
module is missing, so a test can skip.
"""
import datetime
import json
import os
import sys

try:
    import icalendar
    import vobject
except ImportError:
    sys.exit(77)


def iso(v):
    if isinstance(v, datetime.datetime):
        return v.strftime("%Y%m%dT%H%M%S") + ("Z" if v.tzinfo is not None else "")
    if isinstance(v, datetime.date):
        return v.strftime("%Y%m%d")
    return str(v)


def seconds(td):
    return int(td.total_seconds())


def text(v):
    return None if v is None else str(v)


def from_icalendar(comp):
    out = {"uid": text(comp.get("UID")), "summary": text(comp.get("SUMMARY")),
           "description": text(comp.get("DESCRIPTION"))}
    for key in ("DTSTART", "DTEND", "DUE"):
        if comp.get(key) is not None:
            out[key.lower()] = iso(comp.decoded(key))
    rrule = comp.get("RRULE")
    if rrule is not None:
        out["rrule"] = {k: [iso(x) for x in v] for k, v in rrule.items()}
    exdates = []
    ex = comp.get("EXDATE")
    if ex is not None:
        for e in (ex if isinstance(ex, list) else [ex]):
            exdates += [iso(d.dt) for d in e.dts]
    out["exdates"] = exdates
    cats = []
    c = comp.get("CATEGORIES")
    if c is not None:
        for e in (c if isinstance(c, list) else [c]):
            cats += [str(x) for x in e.cats]
    out["categories"] = cats
    out["class"] = text(comp.get("CLASS"))
    out["priority"] = int(comp.get("PRIORITY")) if comp.get("PRIORITY") is not None else None
    out["status"] = text(comp.get("STATUS"))
    out["alarms"] = [seconds(a.decoded("TRIGGER")) for a in comp.walk("VALARM")]
    return out


def from_vobject(comp):
    def val(name):
        c = getattr(comp, name, None)
        return None if c is None else c.value
    out = {"uid": val("uid"), "summary": val("summary"), "description": val("description")}
    for key in ("dtstart", "dtend", "due"):
        if val(key) is not None:
            out[key] = iso(val(key))
    out["alarms"] = [seconds(a.trigger.value) for a in comp.contents.get("valarm", [])]
    cats = []
    for c in comp.contents.get("categories", []):
        cats += list(c.value)
    out["categories"] = cats
    return out


def occurrences(comp):
    if not hasattr(comp, "rrule"):
        return None
    rs = comp.getrruleset(addRDate=True)
    end = datetime.date(2032, 1, 1)
    out = []
    for d in rs:
        if datetime.date(d.year, d.month, d.day) >= end:
            break
        out.append(d.strftime("%Y%m%d"))
        if len(out) >= 60:
            break
    return out


def calendar(path, kind, disagree):
    if not os.path.exists(path):
        return None
    data = open(path, "rb").read()
    cal = icalendar.Calendar.from_ical(data)
    ours = [from_icalendar(c) for c in cal.walk(kind)]
    theirs = []
    vcal = vobject.readOne(data.decode("utf-8"))
    for c in vcal.contents.get(kind.lower(), []):
        v = from_vobject(c)
        v["occurrences"] = occurrences(c)
        theirs.append(v)
    if len(ours) != len(theirs):
        disagree.append("%s: %d against %d components" % (path, len(ours), len(theirs)))
    for a, b in zip(ours, theirs):
        for k in ("uid", "summary", "description", "dtstart", "dtend", "due", "alarms", "categories"):
            x, y = a.get(k), b.get(k)
            # icalendar 4.0.3 reads an escaped backslash before an "n"
            # ("\\n") as a line break; vobject reads it as RFC 5545 says
            # (a backslash and an "n"), and its text is the one kept.
            if k in ("summary", "description") and x is not None and y is not None:
                if x == y.replace("\\n", "\n"):
                    a[k] = y
                    continue
            if x != y:
                disagree.append("%s %s: %s: %r against %r" % (path, a.get("uid"), k, x, y))
        a["occurrences"] = b["occurrences"]
    return ours


def contacts(path):
    if not os.path.exists(path):
        return None
    out = []
    for card in vobject.readComponents(open(path, encoding="utf-8").read()):
        def val(name):
            c = getattr(card, name, None)
            return None if c is None else c.value
        n = val("n")
        adr = val("adr")
        c = {"uid": val("uid"), "fn": val("fn"),
             "n": None if n is None else [n.family, n.given, n.additional, n.prefix, n.suffix],
             "org": None if val("org") is None else list(val("org")),
             "title": val("title"), "note": val("note"), "class": val("class"),
             "adr": None if adr is None else [adr.box, adr.extended, adr.street, adr.city,
                                                  adr.region, adr.code, adr.country],
             "tel": [[t.value, sorted(x.upper() for x in t.params.get("TYPE", []))]
                     for t in card.contents.get("tel", [])],
             "email": [[e.value, sorted(x.upper() for x in e.params.get("TYPE", []))]
                       for e in card.contents.get("email", [])],
             "categories": [x for k in card.contents.get("categories", []) for x in k.value],
             "custom": {}}
        for key, lines in card.contents.items():
            if key.startswith("x-palm-custom"):
                for line in lines:
                    c["custom"][key.upper()] = [line.value, line.params.get("X-LABEL", [None])[0]]
        out.append(c)
    return out


def main():
    d = sys.argv[1]
    disagree = []
    result = {"calendar": calendar(os.path.join(d, "calendar.ics"), "VEVENT", disagree),
              "todo": calendar(os.path.join(d, "todo.ics"), "VTODO", disagree),
              "contacts": contacts(os.path.join(d, "contacts.vcf")),
              "disagree": disagree}
    print(json.dumps(result))


main()
