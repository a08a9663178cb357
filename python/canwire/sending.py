"""canwire.sending: the two transmit workers of a CanwireBus: TimedSender, which
carries out sends with a timeout, and PeriodicTask, what send_periodic returns.
Threading: each runs one thread of its own. TimedSender's `_cond` guards its jobs
and its stop; a PeriodicTask's `_lock` orders its start and stop; both threads
send through the bus, whose own locks order the library calls. Neither holds a
lock of its own while it sends or joins.
"""

from __future__ import annotations

import collections
import logging
import threading
import time
from typing import Any, Callable, ContextManager, Deque, Dict, Optional, Sequence, Union

import can
from can.broadcastmanager import (LimitedDurationCyclicSendTaskABC, ModifiableCyclicTaskABC,
                                  RestartableCyclicTaskABC)

__all__ = ["TimedSender", "PeriodicTask"]

log = logging.getLogger("can.canwire")


class TimedSender:
    """The transmit worker of sends with a timeout: the caller hands its frame over
    and waits at most the timeout; a frame whose transmit has not begun by then is
    called back, so it is never sent after send raised. The worker takes the bus's
    transmit lock before it starts a frame, so frames go out one at a time.
    `transmit(frame)` sends one frame or raises."""

    PENDING, STARTED, CANCELLED = 0, 1, 2

    def __init__(self, tx_lock: ContextManager[Any], transmit: Callable[[Any], None], name: str) -> None:
        self._tx_lock = tx_lock
        self._transmit = transmit
        self._cond = threading.Condition(threading.Lock())
        self._jobs: Deque[Dict[str, Any]] = collections.deque()
        self._stopped = False
        self._thread = threading.Thread(target=self._run, name=f"canwire send {name}", daemon=True)
        self._thread.start()

    def send(self, frame: Any, timeout: float) -> None:
        job: Dict[str, Any] = {"frame": frame, "state": self.PENDING, "done": threading.Event(), "error": None}
        with self._cond:
            if self._stopped:
                raise can.CanOperationError("canwire: the bus has been shut down")
            self._jobs.append(job)
            self._cond.notify()
        if not job["done"].wait(timeout):
            with self._cond:
                if job["state"] == self.PENDING:
                    job["state"] = self.CANCELLED
                    raise can.CanOperationError(
                        f"canwire: the frame could not be handed over within {timeout} s and was not sent")
            if not job["done"].is_set():
                raise can.CanOperationError(
                    f"canwire: the frame was not taken within {timeout} s: the device does not read; it is sent "
                    "if the device reads again within the library's write bound, else lost with the connection")
        if job["error"] is not None:
            raise job["error"]

    def flush(self) -> None:
        """Calls back every frame whose transmit has not begun; their sends raise."""
        with self._cond:
            jobs, self._jobs = list(self._jobs), collections.deque()
        for job in jobs:
            job["error"] = can.CanOperationError("canwire: the frame was discarded by flush_tx_buffer, not sent")
            job["done"].set()

    def _run(self) -> None:
        while True:
            with self._cond:
                while not self._jobs and not self._stopped:
                    self._cond.wait()
                if not self._jobs:
                    return
                job = self._jobs.popleft()
            with self._tx_lock:
                with self._cond:
                    if job["state"] == self.CANCELLED:
                        continue
                    job["state"] = self.STARTED
                try:
                    self._transmit(job["frame"])
                except Exception as error:  # handed to the caller
                    job["error"] = error
            job["done"].set()

    def stop(self) -> None:
        """Ends the worker once its frames are done or refused (a bus shut down
        refuses them) and joins it; a transmit under way is bounded by the
        library's write bound."""
        with self._cond:
            self._stopped = True
            self._cond.notify()
        if self._thread is not threading.current_thread():
            self._thread.join()


class PeriodicTask(LimitedDurationCyclicSendTaskABC, ModifiableCyclicTaskABC, RestartableCyclicTaskABC):
    """What CanwireBus.send_periodic returns, alike under every python-can 4.x:
    sends `messages` in turn, one every `period` seconds, each period's frame
    after `modifier_callback(message)` when one is given, until stop(), the end of
    `duration` (no frame goes out at or after it) or an error. Created with
    autostart=False it waits for start(); stop() then start() runs it again (its
    duration counted anew). A frame the library refuses for want of a connection
    is skipped by `send` and the schedule goes on; a task that fell more than a
    period behind (a transmit held by a device that stopped reading) goes on from
    now instead of sending the missed frames in a burst. `thread` is the thread of
    the current run."""

    def __init__(self, send: Callable[[can.Message], None], messages: Union[Sequence[can.Message], can.Message],
                 period: float, duration: Optional[float] = None, autostart: bool = True,
                 modifier_callback: Optional[Callable[[can.Message], None]] = None) -> None:
        super().__init__(messages, period, duration)
        if not period > 0:
            raise ValueError(f"canwire: the period must be more than 0 s, not {period!r}")
        self._send = send
        self.modifier_callback = modifier_callback
        self.thread: Optional[threading.Thread] = None
        self.stopped = True
        self.end_time: Optional[float] = None  # monotonic
        self._lock = threading.Lock()
        self._wake = threading.Event()
        if autostart:
            self.start()

    def start(self) -> None:
        with self._lock:
            if not self.stopped:
                return
            previous = self.thread
        if previous is not None and previous is not threading.current_thread():
            previous.join()  # a stopped run finishing its last frame
        with self._lock:
            if not self.stopped:
                return
            self.stopped = False
            self._wake = threading.Event()
            self.end_time = time.monotonic() + self.duration if self.duration else None
            name = f"canwire periodic 0x{self.arbitration_id:X}"
            self.thread = threading.Thread(target=self._run, args=(self._wake, self.end_time), name=name,
                                           daemon=True)
            self.thread.start()

    def stop(self) -> None:
        """Stops the task and joins its thread (a frame under way is finished)."""
        with self._lock:
            self.stopped = True
            self._wake.set()
            thread = self.thread
        if thread is not None and thread is not threading.current_thread():
            thread.join()

    def _run(self, wake: threading.Event, end_time: Optional[float]) -> None:
        index = 0
        due = time.monotonic()
        while not wake.is_set():
            if end_time is not None and time.monotonic() >= end_time:
                self.stop()  # through the bus's wrapper, which forgets the task
                return
            messages = self.messages
            msg = messages[index % len(messages)]
            try:
                if self.modifier_callback is not None:
                    self.modifier_callback(msg)
                self._send(msg)
            except Exception as error:
                log.error("canwire: periodic task 0x%X ended: %s", self.arbitration_id, error)
                with self._lock:
                    if self._wake is wake:
                        self.stopped = True
                return
            index += 1
            due += self.period
            now = time.monotonic()
            if due < now - self.period:
                due = now
            wake.wait(max(0.0, due - now))
