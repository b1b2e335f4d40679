#!/usr/bin/env python3
"""Finds the running window's wipe option box on the accessibility bus by its name and turns it
off with its Toggle action (a screen reader's way), then its encrypt button and presses it."""
import sys
import time

import pyatspi

NAME = "＋ 加密一個資料夾…"
WIPE = "覆寫原檔（防救援軟體）"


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


for _ in range(300):  # the window may still be starting
    for app in pyatspi.Registry.getDesktop(0):
        box = find(app, WIPE, pyatspi.ROLE_CHECK_BOX)
        button = find(app, NAME, pyatspi.ROLE_PUSH_BUTTON)
        if box and button:
            toggle = box.queryAction()
            names = [toggle.getName(i) for i in range(toggle.nActions)]
            print("found:", box.name, names)
            if "Toggle" not in names:
                print("the option box offers no Toggle action")
                sys.exit(1)
            toggle.doAction(names.index("Toggle"))
            action = button.queryAction()
            names = [action.getName(i) for i in range(action.nActions)]
            print("found:", button.name, names)
            action.doAction(names.index("Press") if "Press" in names else 0)
            sys.exit(0)
    time.sleep(0.1)
print("button not found on the accessibility bus")
sys.exit(1)
