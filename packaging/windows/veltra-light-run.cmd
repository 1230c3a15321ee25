@echo off
rem veltra-light-run.cmd SITEFILE
rem One scheduled run of Veltra light, as the Task Scheduler starts it.
rem SITEFILE is a .cmd file of "set" lines that the site keeps beside its
rem folders (see the README, "Schedule"):
rem   VELTRA_LOG     the log file to append to (required)
rem   VELTRA_INBOX   the inbox folder (required: a task's current folder is
rem                  no inbox)
rem   VELTRA_MODE    a mode word, or several that run one after the other
rem                  ("all df"); default all
rem   VELTRA_RECEIVE, VELTRA_SITENO, VELTRA_TARGET_ROOT, VELTRA_TARGET_FOLDER
rem                  the other arguments of veltra-light; unset = the default
rem Before each mode's run a start line with the date and time goes into the
rem log, then that run's console lines. The exit status is that of the last
rem run (0 after any run, see the README), 2 for a missing or incomplete
rem SITEFILE.
setlocal
set "here=%~dp0"
if "%~1"=="" goto usage
if not exist "%~1" goto usage
call "%~1"
if not defined VELTRA_LOG goto usage
if not defined VELTRA_INBOX goto usage
if not defined VELTRA_MODE set "VELTRA_MODE=all"
rem A blank argument stands for the default; an empty "" would move the
rem arguments after it up one place.
for %%v in (VELTRA_RECEIVE VELTRA_SITENO VELTRA_TARGET_ROOT VELTRA_TARGET_FOLDER) do if not defined %%v set "%%v= "
set status=0
for %%m in (%VELTRA_MODE%) do call :run %%m
exit /b %status%

:run
>>"%VELTRA_LOG%" echo ==== %DATE% %TIME% veltra-light %1 "%VELTRA_INBOX%"
"%here%veltra-light.exe" %1 "%VELTRA_INBOX%" "%VELTRA_RECEIVE%" "%VELTRA_SITENO%" "%VELTRA_TARGET_ROOT%" "%VELTRA_TARGET_FOLDER%" >>"%VELTRA_LOG%" 2>&1
set status=%ERRORLEVEL%
exit /b

:usage
echo usage: %~nx0 SITEFILE, a .cmd file that sets at least VELTRA_LOG and VELTRA_INBOX 1>&2
exit /b 2
