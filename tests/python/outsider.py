"""Running a program as a user outside the device groups, for the permission tests.

As root the program runs as `nobody` with no supplementary groups (setpriv); the folders it must
reach have to be open to others, and so the program runs as a copy beside a copy of the library,
since the build tree may sit in a folder only its owner may enter. Without root such a test is
skipped.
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


def outsider_program(program, folder):
    """The command that runs a copy of a built program as nobody, with the library it loads.

    The copies go into a folder of `folder` that every user may enter; the library is
    $KQ_LIBRARY, or libKQ.so.1 of the build folder above the program's own.
    """
    library = os.environ.get("KQ_LIBRARY") or os.path.join(
        os.path.dirname(os.path.dirname(os.path.abspath(program))), "libKQ.so.1")
    copies = os.path.join(folder, "outsider")
    os.makedirs(copies, exist_ok=True)
    os.chmod(copies, 0o755)
    shutil.copy(program, copies)
    shutil.copy(library, os.path.join(copies, "libKQ.so.1"))
    for name in os.listdir(copies):
        os.chmod(os.path.join(copies, name), 0o755)
    return [*outsider_command(), "env", f"LD_LIBRARY_PATH={copies}",
            os.path.join(copies, os.path.basename(program))]
