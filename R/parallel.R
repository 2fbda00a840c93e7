# Searches as independent tasks.
#
# With `parallel = TRUE` the searches of a call run as separate tasks of the
# future framework: each task is one call of the native driver with a single
# search, on whatever future::plan() the user has set (a sequential plan,
# several R sessions on this machine, a cluster, a batch scheduler). Every
# task draws from its own L'Ecuyer-CMRG stream, which future.apply derives
# from R's generator when the call begins (`future.seed = TRUE`), so the
# tasks' draws do not depend on which worker runs them, in which order, or
# how many workers there are: the result is the same on every plan and is
# reproduced by set.seed(). The caller's generator moves on by one draw.
#
# The best design over the tasks is kept: by D-efficiency, then by
# A-efficiency (better_design(), beyond rounding), and on a tie the task that
# comes first. D-efficiency is a monotone function of the engine's log_det,
# so this is the engine's own criterion, with A-efficiency to break its
# ties. The search record adds the tasks' counters up.
#
# Each task has the whole budget to itself: the time limit, the evaluation
# cap and the work cap apply per task, since tasks on separate machines
# cannot share a clock or a counter without talking to each other. So a
# task stopped by its budget does not stop the others.

# TRUE when the searches should run as tasks; refuses parallel = TRUE
# without the packages that run them.
check_parallel <- function(parallel) {
  parallel <- check_flag(parallel, "parallel")
  if (parallel && !has_future_apply()) {
    abort(paste("`parallel = TRUE` needs the future.apply package;",
                "install it, or use `parallel = FALSE`."), arg = "parallel")
  }
  parallel
}

has_future_apply <- function() requireNamespace("future.apply", quietly = TRUE)

# Runs fun(1), ..., fun(count) (further arguments in `...`) as future tasks,
# each with its own random stream, and returns their values in task order.
# An error in a task reaches the caller as that error. One future per task
# (chunks of one): searches differ in length, and a worker that is done
# takes the next task instead of waiting for a fixed share; the streams
# belong to the tasks, not to the chunks, so this does not change a result.
run_tasks <- function(count, fun, ...) {
  future.apply::future_lapply(seq_len(count), fun, ...,
                              future.seed = TRUE,
                              future.chunk.size = 1L,
                              future.label = "trellbix-%d")
}

# One search of the native driver as a task: the engine's own random start
# (plain, resolvable) or the start shuffled within its segments (segmented),
# drawn from the task's stream.
engine_task <- function(task, layout, v, r, b, start, search, control,
                        block_of, segment_of) {
  search$searches <- 1L
  block_engine(layout, v, r, b, start, search, control,
               block_of = block_of, segment_of = segment_of)
}

# The searches of a plain, resolvable or segmented layout: one call of the
# driver with all of them, or, in parallel, one task per search. Layout
# vectors are 0-based, as block_engine() takes them.
run_searches <- function(layout, v, r, b, start, search, control,
                         block_of = integer(), segment_of = integer()) {
  if (!isTRUE(search$parallel) || search$searches < 1L) {
    return(block_engine(layout, v, r, b, start, search, control,
                        block_of = block_of, segment_of = segment_of))
  }
  results <- run_tasks(search$searches, engine_task, layout = layout, v = v,
                       r = r, b = b, start = start, search = search,
                       control = control, block_of = block_of,
                       segment_of = segment_of)
  best_of(results)
}
