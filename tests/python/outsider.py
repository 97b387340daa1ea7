"""Running a program as a user outside the device groups, for the permission tests.

As root the program runs as `nobody` with no supplementary groups (setpriv); the folders it must
reach have to be open to others. Without root such a test is skipped.
"""

import grp
import os
import pwd
import shutil


def outsider_command():
    """The command prefix that runs a program as nobody, or None when this cannot be done."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        return None
    try:
        pwd.getpwnam("nobody")
        group = grp.getgrgid(pwd.getpwnam("nobody").pw_gid).gr_name
    except KeyError:
        return None
    return ["setpriv", "--reuid=nobody", f"--regid={group}", "--clear-groups"]


def group_id(name):
    """The id of a group this machine has, or None."""
    try:
        return grp.getgrnam(name).gr_gid
    except KeyError:
        return None


def open_to_others(folder):
    """Lets every user through a temporary folder (made 0700) and the folders made in it."""
    for root, _, _ in os.walk(folder):
        os.chmod(root, os.stat(root).st_mode | 0o005)
