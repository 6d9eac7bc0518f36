#!/bin/sh
# A sweep as a Slurm job array: array task K of N runs shard K/N of the same grid, with the
# cores Slurm gave it, into OUT_DIR/shard-K.jsonl; `alignmap merge` joins the shards afterwards.
#
#   sbatch --array=1-N --cpus-per-task=C alignmap.sbatch OUT_DIR ALIGNMAP_ARGS...
#   alignmap merge -o sweep.jsonl --map sweep.png OUT_DIR/shard-*.jsonl
#
# ALIGNMAP_ARGS are the grid as for one sweep (--scenario, --vary, --dist, --seeds or --grid),
# with paths every node can read. A task that is requeued carries on its shard (--resume).
# ALIGNMAP names the program when it is not on PATH.
#SBATCH --job-name=alignmap
set -eu
if [ $# -lt 1 ] || [ -z "${SLURM_ARRAY_TASK_ID:-}" ]; then
  echo "alignmap.sbatch: run it as a job array: sbatch --array=1-N alignmap.sbatch OUT_DIR ARGS..." >&2
  exit 2
fi
out=$1
shift
# The shards are numbered 1 to N: the array must be that range, each task once.
if [ "${SLURM_ARRAY_TASK_MIN:-1}" != 1 ] || [ "${SLURM_ARRAY_TASK_MAX:-}" != "${SLURM_ARRAY_TASK_COUNT:-}" ]; then
  echo "alignmap.sbatch: the array must be 1-N (it is ${SLURM_ARRAY_TASK_MIN:-?}-${SLURM_ARRAY_TASK_MAX:-?})" >&2
  exit 2
fi
mkdir -p "$out"
exec "${ALIGNMAP:-alignmap}" "$@" --shard "$SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT" \
  --jobs "${SLURM_CPUS_PER_TASK:-1}" --resume -o "$out/shard-$SLURM_ARRAY_TASK_ID.jsonl"
