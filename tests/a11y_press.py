#!/usr/bin/env python3
"""Finds the running window's encrypt button on the accessibility bus by its name and presses it."""
import sys
import time

import pyatspi

NAME = "＋ 加密一個資料夾…"


def find(acc, depth=0):
    if acc is None or depth > 30:
        return None
    try:
        if acc.name == NAME and acc.getRole() == pyatspi.ROLE_PUSH_BUTTON:
            return acc
        children = [acc.getChildAtIndex(i) for i in range(acc.childCount)]
    except Exception:
        return None
    for child in children:
        hit = find(child, depth + 1)
        if hit:
            return hit
    return None


for _ in range(300):  # the window may still be starting
    for app in pyatspi.Registry.getDesktop(0):
        button = find(app)
        if button:
            action = button.queryAction()
            names = [action.getName(i) for i in range(action.nActions)]
            print("found:", button.name, names)
            action.doAction(names.index("Press") if "Press" in names else 0)
            sys.exit(0)
    time.sleep(0.1)
print("button not found on the accessibility bus")
sys.exit(1)
