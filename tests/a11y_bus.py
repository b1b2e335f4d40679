#!/usr/bin/env python3
"""Listens on the accessibility bus to every event of the running target (a11y_bus_target)
while its button "輸入" makes it type a plain text and secrets and then announce a message;
fails if any event carries a secret, or a character of one from the masked field, if the
listening saw nothing of the plain field's typing or of the masked field (the bus was not
heard), or if the announcement did not arrive as a notification that shows.

    a11y_bus.py PLAIN SECRET...
"""
import os
import sys
import time

import pyatspi
from gi.repository import GLib

PLAIN = sys.argv[1]
SECRETS = sys.argv[2:]
BUTTON = "輸入"
# The masked field's accessible name: the kit's own window names it "密碼"; another target says
# its own in A11Y_FIELD.
FIELD = os.environ.get("A11Y_FIELD", "密碼")
ANNOUNCED = "密碼不對。"
# The masked field's eye, when the target turns it on before typing (A11Y_EYE names it): its
# turning on must be heard, so that the typing is known to have been shown on the screen.
EYE = os.environ.get("A11Y_EYE")

events = []


def find(acc, name, role, depth=0):
    if acc is None or depth > 30:
        return None
    try:
        if acc.name == name and acc.getRole() == role:
            return acc
        children = [acc.getChildAtIndex(i) for i in range(acc.childCount)]
    except Exception:
        return None
    for child in children:
        hit = find(child, name, role, depth + 1)
        if hit:
            return hit
    return None


def texts(event):
    """Every text the event carries to a listener."""
    out = []
    if isinstance(event.any_data, str):
        out.append(event.any_data)
    try:
        out.append(event.source.name or "")
        out.append(event.source.description or "")
    except Exception:
        pass
    return out


announced = []
eye_on = []


def on_event(event):
    try:
        source = event.source.name
        role = event.source.getRole()
    except Exception:
        source, role = None, None
    events.append((event.type, source, texts(event)))
    if (event.type.startswith("object:state-changed:showing") and event.detail1 == 1
            and role == pyatspi.ROLE_NOTIFICATION):
        announced.append(source)
    if EYE and event.type.startswith("object:state-changed:checked") and source == EYE:
        eye_on.append(event.detail1)
    if event.type.startswith("object:property-change:accessible-name") and source == "完成":
        pyatspi.Registry.stop()


button = None
for _ in range(300):  # the target may still be starting
    for app in pyatspi.Registry.getDesktop(0):
        button = find(app, BUTTON, pyatspi.ROLE_PUSH_BUTTON)
        if button:
            break
    if button:
        break
    time.sleep(0.1)
if not button:
    print("button not found on the accessibility bus")
    sys.exit(1)

pyatspi.Registry.registerEventListener(on_event, "object:", "focus:", "window:")


def press():
    action = button.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    action.doAction(names.index("Press"))
    return False


def give_up():
    print("the target did not finish within the time")
    pyatspi.Registry.stop()
    return False


# The target's bridge learns of the new listener by a signal of its own: give it a moment.
GLib.timeout_add(1000, press)
GLib.timeout_add(30000, give_up)
pyatspi.Registry.start()

faults = []
plain_inserts = [t for (kind, src, ts) in events
                 if kind.startswith("object:text-changed:insert") and src == "名稱" for t in ts[:1]]
if PLAIN not in "".join(plain_inserts):
    faults.append(f"the plain field's typing was not heard whole: {plain_inserts!r}")
field_events = [e for e in events if e[1] == FIELD and e[0].startswith("object:text-changed")]
if not field_events:
    faults.append("no text change of the masked field was heard")
if EYE and 1 not in eye_on:
    faults.append(f"the eye {EYE!r} was not heard turning on: {eye_on!r}")
if ANNOUNCED not in announced:
    faults.append(f"the announcement was not shown as a notification: {announced!r}")
secret_chars = set("".join(SECRETS))
pieces = {s[i:i + 3] for s in SECRETS for i in range(len(s) - 2)} | set(SECRETS)
for kind, src, ts in events:
    for t in ts:
        if src == FIELD and secret_chars & set(t):
            faults.append(f"{kind} from the masked field carries {t!r}")
        elif any(p in t for p in pieces):
            faults.append(f"{kind} from {src!r} carries {t!r}")
print(f"{len(events)} events heard, {len(field_events)} text changes of the masked field")
for f in faults:
    print(f)
sys.exit(1 if faults else 0)
